#include "pow/job.h"

namespace tarnwick::pow {

std::optional<mpz_class> ParseBig(std::string_view text) {
  size_t i = 0;
  bool neg = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    neg = text[i] == '-';
    ++i;
  }
  std::string_view digits = text.substr(i);
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  const size_t first = digits.find_first_not_of('0');
  digits = first == std::string_view::npos ? std::string_view("0") : digits.substr(first);
  // A pool's text may be millions of digits long, and GMP ends the process when it cannot get
  // the memory for one. Beyond every double, one value compares as well as any other.
  mpz_class v;
  if (digits.size() > kTargetDigits) {
    mpz_ui_pow_ui(v.get_mpz_t(), 10, kTargetDigits);
  } else {
    // Checked above: only digits reach GMP, which would otherwise skip white space.
    v.set_str(std::string(digits), 10);
  }
  if (neg) v = -v;
  return v;
}

}  // namespace tarnwick::pow
