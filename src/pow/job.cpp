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
  // Checked above: only digits reach GMP, which would otherwise skip white space.
  mpz_class v(std::string(digits), 10);
  if (neg) v = -v;
  return v;
}

}  // namespace tarnwick::pow
