// ParseBig on any text, against an oracle written from its rules: an optional sign, one or
// more ASCII digits, nothing else; the value is the digits without their leading zeros, or
// 10^400 beyond 400 of them.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "pow/job.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view s(reinterpret_cast<const char*>(data), size);
  auto v = tarnwick::pow::ParseBig(s);

  std::string_view d = s;
  bool neg = false;
  if (!d.empty() && (d[0] == '+' || d[0] == '-')) {
    neg = d[0] == '-';
    d.remove_prefix(1);
  }
  bool valid = !d.empty();
  for (char c : d) valid = valid && c >= '0' && c <= '9';
  FUZZ_CHECK((v != nullptr) == valid);
  if (!valid) return 0;

  size_t nz = d.find_first_not_of('0');
  std::string digits = nz == std::string_view::npos ? "0" : std::string(d.substr(nz));
  if (digits.size() > tarnwick::pow::kTargetDigits)
    digits = "1" + std::string(tarnwick::pow::kTargetDigits, '0');
  std::string want = (neg && digits != "0" ? "-" : "") + digits;
  FUZZ_CHECK(v->get_str(10) == want);
  return 0;
}
