// The decimal target texts of a job (the job record itself and its readers are in records/).
#pragma once

#include <gmpxx.h>

#include <cstddef>
#include <memory>
#include <string_view>

namespace tarnwick::pow {

// Significant digits up to which ParseBig keeps a value exactly: 10^400 is far beyond the
// largest double (about 1.8e308).
inline constexpr size_t kTargetDigits = 400;

// Parses an optionally signed decimal integer of any length ("+7", "-15", "00042"), into a
// value shared and never changed. Gives nothing (null) for anything else: no white space,
// separators, prefixes or fractions. A value of more than kTargetDigits significant digits
// gives +-10^kTargetDigits, which every double (infinities included) compares with as with the
// exact value; the work is bounded whatever the text's length. The value's memory is taken
// before GMP runs (see ReadDecimal): running out is a std::bad_alloc.
std::shared_ptr<const mpz_class> ParseBig(std::string_view text);

}  // namespace tarnwick::pow
