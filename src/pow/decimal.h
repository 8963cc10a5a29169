// Big integers from decimal texts of any length, read without letting GMP run out of memory.
#pragma once

#include <gmpxx.h>

#include <cstdint>
#include <memory>
#include <string_view>

namespace tarnwick::pow {

// The value of a text of ASCII digits (leading zeros allowed, at least one digit), negated when
// `negative` (zero stays zero), shared and never changed. GMP ends the process when it cannot
// allocate, so all the memory a text needs, the value's own included, is taken before GMP runs,
// where running out is a std::bad_alloc that the caller can handle; GMP then works in that
// memory and allocates none of its own.
std::shared_ptr<const mpz_class> ReadDecimal(std::string_view digits, bool negative = false);

// How many of GMP's requests for memory on this thread the C library has served: those made
// outside ReadDecimal, where a refusal ends the process. Reading a pool's numbers adds none.
uint64_t GMPHeapRequests();

}  // namespace tarnwick::pow
