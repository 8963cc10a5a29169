#include "pow/job.h"

#include <string>

#include "pow/decimal.h"

namespace tarnwick::pow {

std::shared_ptr<const mpz_class> ParseBig(std::string_view text) {
  size_t i = 0;
  bool neg = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    neg = text[i] == '-';
    ++i;
  }
  std::string_view digits = text.substr(i);
  if (digits.empty()) return nullptr;
  for (char c : digits) {
    if (c < '0' || c > '9') return nullptr;
  }
  const size_t first = digits.find_first_not_of('0');
  digits = first == std::string_view::npos ? std::string_view("0") : digits.substr(first);
  // A pool's text may be millions of digits long. Beyond every double, one value compares as
  // well as any other.
  if (digits.size() > kTargetDigits) {
    std::string cap(kTargetDigits + 1, '0');
    cap[0] = '1';
    return ReadDecimal(cap, neg);
  }
  return ReadDecimal(digits, neg);
}

}  // namespace tarnwick::pow
