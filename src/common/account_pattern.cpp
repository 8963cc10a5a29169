// The account text pattern, kept apart because <regex> needs a warning switched off.

// GCC 12 reports a false -Wmaybe-uninitialized inside libstdc++'s regex compiler when built with
// sanitizers at -O1. The switch must precede every standard header, since <functional> (where
// the warning lands) may be included by any of them.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <regex>

#include "common/types.h"

namespace tarnwick::common {

namespace {

// Its three alternatives are anchored as written: the first at the start of the text, the last
// at its end, the middle one nowhere. ECMAScript ^ and $ match only at the ends of the input.
const std::regex& accountPattern() {
  static const std::regex kRe(
      "^((1s01|2s02|3s03|4s04|1S01|2S02|3S03|4S04)[a-fA-F0-9]{37}[1-2])|0[sSx]0{40}|"
      "0x0[1-4][a-fA-F0-9]{37}[1-2]$",
      std::regex::ECMAScript | std::regex::optimize);
  return kRe;
}

// Compile the pattern during start-up rather than on the first job.
[[maybe_unused]] const bool kPatternCompiled = (accountPattern(), true);

}  // namespace

bool ValidAccountHex(std::string_view s) {
  return std::regex_search(s.begin(), s.end(), accountPattern());
}

}  // namespace tarnwick::common
