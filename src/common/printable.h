// The one rule for showing outside text in the miner's output (log lines and quoted option
// values): graphic characters and the space print as themselves, everything else as an escape.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tarnwick {

// An inclusive range of code points.
struct CodeRange {
  char32_t first;
  char32_t last;
};

// True when the code point prints as itself: its general category is a letter, mark, number,
// punctuation, symbol or space separator (L, M, N, P, S, Zs).
bool IsPrintable(char32_t cp);

// The text with every code point that does not print as itself escaped: \n, \r and \t for
// those three, \\ for the backslash, \xNN for the other bytes below 0x80 and for each byte that
// is not part of valid UTF-8, \uXXXX or \UXXXXXXXX for the other code points (lower-case hex).
// The result is valid UTF-8 and holds no line break of any kind.
std::string EscapeText(std::string_view text);

// The text in double quotes, escaped as by EscapeText with the double quote written \".
std::string QuoteText(std::string_view text);

// The printable code points as sorted, disjoint, non-adjacent ranges: the table generated from
// the Unicode data by scripts/gen-printable-table.py.
std::span<const CodeRange> PrintableRanges();

}  // namespace tarnwick
