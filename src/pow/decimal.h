// Big integers from decimal texts of any length, read without letting GMP run out of memory.
#pragma once

#include <gmpxx.h>

#include <memory>
#include <string_view>

namespace tarnwick::pow {

// The value of a text of ASCII digits (leading zeros allowed, at least one digit), shared and
// never changed. GMP ends the process when it cannot allocate, so all the memory a long text
// needs is taken before GMP runs, where running out is a std::bad_alloc that the caller can
// handle; GMP then works in that memory.
std::shared_ptr<const mpz_class> ReadDecimal(std::string_view digits);

}  // namespace tarnwick::pow
