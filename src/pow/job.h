// The decimal target texts of a job (the job record itself and its readers are in records/).
#pragma once

#include <gmpxx.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::pow {

// Parses an optionally signed decimal integer of any length ("+7", "-15", "00042").
// Gives nothing for anything else: no white space, separators, prefixes or fractions.
std::optional<mpz_class> ParseBig(std::string_view text);

}  // namespace tarnwick::pow
