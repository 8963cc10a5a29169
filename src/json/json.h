// A small strict JSON library: the value kinds, number literals, key matching, UTF-8 rules and
// the writer, which produces compact text with HTML-safe string escapes. Reading is done by the
// pull reader (reader.h) and the record field readers built on it (fields.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnwick::json {

// Deepest nesting of arrays and objects the reader accepts.
inline constexpr size_t kMaxDepth = 10000;

enum class Kind : uint8_t { Null, False, True, Number, String, Array, Object };

// "null", "false", "true", "number", "string", "array" or "object".
std::string_view KindName(Kind k);

// On a number's literal text (a valid JSON number): an integer literal (no fraction or
// exponent) from 0 to 2^64-1 without a sign, one within the signed 64-bit range, and whether
// it is written as an integer (an optional minus sign and digits only).
std::optional<uint64_t> ParseUint64(std::string_view literal);
std::optional<int64_t> ParseInt64(std::string_view literal);
bool IsIntegerLiteral(std::string_view literal);

// True when key equals the ASCII name under Unicode simple case folding. Besides the ASCII
// letters, that lets the Kelvin sign (U+212A) stand for k and the long s (U+017F) for s.
bool EqualFoldASCII(std::string_view key, std::string_view asciiName);
// The index of the name a key selects: the name equal to key, else the first name equal to it
// under case folding; -1 when none.
int MatchField(std::string_view key, std::span<const std::string_view> names);

// Length of the valid UTF-8 sequence at the start of s (1 to 4), or 0 when the first byte
// does not begin one (or s is empty).
size_t ValidUTF8Prefix(std::string_view s);

// The code point of the valid UTF-8 sequence at the start of s and its length, or a length of
// 0 when s does not start with one (overlong forms, surrogates, values above U+10FFFF).
std::pair<char32_t, size_t> DecodeUTF8(std::string_view s);

// Appends s as a JSON string: quote and backslash escaped, \n \r \t, other bytes below 0x20
// as \u00xx, < > & as \u003c \u003e \u0026, U+2028 and U+2029 escaped, and each byte that does
// not begin a valid UTF-8 sequence as \ufffd.
void AppendQuoted(std::string& out, std::string_view s);

// Builds compact JSON text; keys come out in the order they are given. Commas and colons are
// placed by the writer; the caller keeps the calls balanced.
class Writer {
 public:
  Writer& beginObject();
  Writer& endObject();
  Writer& beginArray();
  Writer& endArray();
  Writer& key(std::string_view k);
  Writer& string(std::string_view s);
  Writer& uint64(uint64_t v);
  Writer& int64(int64_t v);
  // The shortest decimal text that reads back as the same double: plain digits for whole values
  // and ordinary magnitudes (0, 1, 66.66666666666667), exponent form from 1e21 up and below
  // 1e-6 (1e+21, 5e-7). NaN and the infinities have no JSON form and are written as null.
  Writer& number(double v);
  Writer& boolean(bool v);
  Writer& null();
  // Writes text that already is JSON (one value), as it stands.
  Writer& raw(std::string_view json);

  const std::string& str() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void beforeValue();
  std::string out_;
  std::vector<bool> first_;  // per open container: nothing written in it yet
  bool afterKey_ = false;
};

}  // namespace tarnwick::json
