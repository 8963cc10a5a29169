#include "pow/decimal.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace tarnwick::pow {

namespace {

// Memory taken in advance for GMP's working storage on one thread. While one is in force,
// GMP's allocations on that thread are carved from it as a stack: GMP frees its working blocks
// newest first, with their sizes, so each free gives its space back. A block that does not fit
// falls back to the C library (and is counted).
struct Reserve {
  char* Base = nullptr;
  size_t Size = 0;
  size_t Used = 0;

  bool Holds(const void* p) const {
    auto* c = static_cast<const char*>(p);
    return c >= Base && c < Base + Size;
  }
};

thread_local Reserve* active = nullptr;
thread_local uint64_t heapRequests = 0;

[[noreturn]] void outOfMemory() {
  // What GMP itself does: its callers have no way to learn of the failure.
  std::fputs("tarnwick: fatal: GMP cannot allocate memory\n", stderr);
  std::abort();
}

constexpr size_t roundUp(size_t n) { return (n + 15) & ~size_t{15}; }

void* carve(Reserve& r, size_t n) {
  if (r.Size - r.Used < roundUp(n)) return nullptr;
  void* p = r.Base + r.Used;
  r.Used += roundUp(n);
  return p;
}

void* gmpAlloc(size_t n) {
  if (active != nullptr) {
    if (void* p = carve(*active, n)) return p;
  }
  ++heapRequests;
  void* p = std::malloc(n);
  if (p == nullptr) outOfMemory();
  return p;
}

void* gmpRealloc(void* p, size_t oldSize, size_t newSize) {
  if (active != nullptr && active->Holds(p)) {
    void* q = gmpAlloc(newSize);
    std::memcpy(q, p, oldSize < newSize ? oldSize : newSize);
    return q;
  }
  ++heapRequests;
  void* q = std::realloc(p, newSize);
  if (q == nullptr) outOfMemory();
  return q;
}

void gmpFree(void* p, size_t n) {
  if (active != nullptr && active->Holds(p)) {
    // The top block's space is taken back; any other goes with the reserve.
    Reserve& r = *active;
    if (static_cast<char*>(p) + roundUp(n) == r.Base + r.Used) r.Used -= roundUp(n);
    return;
  }
  std::free(p);
}

// Installed before main, while there is one thread. The functions hand every block that is
// not a reserve's to the C library, as GMP's own do, so blocks GMP allocated before are freed
// correctly.
const bool kInstalled = [] {
  mp_set_memory_functions(gmpAlloc, gmpRealloc, gmpFree);
  return true;
}();

// A big integer over limbs that it owns: GMP reads it like any other (mpz_roinit_n) but never
// frees or changes it, so the mpz_class inside is never destroyed.
struct LimbBig {
  std::vector<mp_limb_t> Limbs;
  union {
    mpz_class Value;
  };
  explicit LimbBig(size_t n) : Limbs(n) {}
  ~LimbBig() {}
  LimbBig(const LimbBig&) = delete;
  LimbBig& operator=(const LimbBig&) = delete;
};

}  // namespace

std::shared_ptr<const mpz_class> ReadDecimal(std::string_view digits, bool negative) {
  (void)kInstalled;
  const size_t first = digits.find_first_not_of('0');
  digits.remove_prefix(first == std::string_view::npos ? digits.size() : first);

  // Room for the largest value of that many digits (log2(10) < 3.322 bits a digit) and the
  // extra limb mpn_set_str asks for; one limb at least, which a zero's value points to.
  auto big = std::make_shared<LimbBig>(digits.size() * 3322 / 1000 / GMP_NUMB_BITS + 3);
  mp_size_t n = 0;
  if (!digits.empty()) {
    std::vector<unsigned char> values(digits.size());
    for (size_t i = 0; i < digits.size(); ++i)
      values[i] = static_cast<unsigned char>(digits[i] - '0');
    // GMP's working storage for the conversion stays under 2.2 bytes a digit (short texts need
    // none at all); a third more is kept in hand, and a margin for the fixed part.
    Reserve r;
    r.Size = 3 * digits.size() + (size_t{64} << 10);
    std::unique_ptr<char[]> space(new char[r.Size]);
    r.Base = space.get();
    active = &r;
    n = mpn_set_str(big->Limbs.data(), values.data(), values.size(), 10);
    active = nullptr;
  }
  // The first digit is not 0, so the top limb is not either (and a zero has no limb). mpz_init
  // takes no memory; the value is then pointed at the limbs.
  new (&big->Value) mpz_class();
  mpz_roinit_n(big->Value.get_mpz_t(), big->Limbs.data(), negative ? -n : n);
  return std::shared_ptr<const mpz_class>(big, &big->Value);
}

uint64_t GMPHeapRequests() { return heapRequests; }

}  // namespace tarnwick::pow
