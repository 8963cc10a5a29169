// A small strict JSON reader and writer. Parse builds a Document that keeps every value's exact
// source text beside its decoded form (for reading records without building anything, see
// reader.h and fields.h); the writer produces compact text with HTML-safe string escapes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace json {

// Deepest nesting of arrays and objects the reader accepts.
inline constexpr size_t kMaxDepth = 10000;

enum class Kind : uint8_t { Null, False, True, Number, String, Array, Object };

// "null", "false", "true", "number", "string", "array" or "object".
std::string_view KindName(Kind k);

class Document;
class Value;

// One member of an object: its decoded key and its value.
struct Member {
  std::string_view key;
  const Document* doc;
  size_t node;
  Value value() const;
};

// A handle on one value of a Document; valid while the Document lives.
class Value {
 public:
  Value(const Document* doc, size_t node) : doc_(doc), node_(node) {}

  Kind kind() const;
  bool isNull() const { return kind() == Kind::Null; }
  // The value's exact source bytes, from its first to its last character.
  std::string_view raw() const;
  // A string's decoded text: escapes resolved, invalid UTF-8 and lone surrogates as U+FFFD.
  // Empty for any other kind.
  std::string_view str() const;

  // Iteration over an array's elements; empty for any other kind.
  class ElementIterator;
  struct Elements {
    const Document* doc;
    size_t first, last;
    ElementIterator begin() const;
    ElementIterator end() const;
  };
  Elements elements() const;

  // Iteration over an object's members in source order; empty for any other kind.
  class MemberIterator;
  struct Members {
    const Document* doc;
    size_t first, last;
    MemberIterator begin() const;
    MemberIterator end() const;
  };
  Members members() const;

 private:
  const Document* doc_;
  size_t node_;
};

// A parsed JSON text: the root value and every value inside it. Owns a copy of its text.
class Document {
 public:
  Value root() const { return Value(this, 0); }

 private:
  friend class Value;
  friend struct Member;
  friend class Parser;
  struct Node {
    Kind kind;
    size_t begin, end;  // source range
    size_t after;       // index one past the last node of this value's subtree
    size_t str, len;    // decoded text of a string, in strings_
  };
  std::string text_;
  std::string strings_;
  std::vector<Node> nodes_;
};

class Value::ElementIterator {
 public:
  using value_type = Value;
  using difference_type = std::ptrdiff_t;
  ElementIterator() = default;
  ElementIterator(const Document* d, size_t i) : doc_(d), i_(i) {}
  Value operator*() const { return Value(doc_, i_); }
  ElementIterator& operator++();
  ElementIterator operator++(int) {
    auto t = *this;
    ++*this;
    return t;
  }
  bool operator==(const ElementIterator& o) const { return i_ == o.i_; }

 private:
  const Document* doc_ = nullptr;
  size_t i_ = 0;
};

class Value::MemberIterator {
 public:
  using value_type = Member;
  using difference_type = std::ptrdiff_t;
  MemberIterator() = default;
  MemberIterator(const Document* d, size_t i) : doc_(d), i_(i) {}
  Member operator*() const;
  MemberIterator& operator++();
  MemberIterator operator++(int) {
    auto t = *this;
    ++*this;
    return t;
  }
  bool operator==(const MemberIterator& o) const { return i_ == o.i_; }

 private:
  const Document* doc_ = nullptr;
  size_t i_ = 0;
};

// Parses text holding exactly one JSON value, with only white space (space, tab, carriage
// return, line feed) before and after it. On failure gives nothing and, when error is given,
// sets it to the reason.
std::optional<Document> Parse(std::string_view text, std::string* error = nullptr);
// Parses the first JSON value of text after any leading white space; whatever follows that
// value is not examined. Failure as for Parse.
std::optional<Document> ParseFirst(std::string_view text, std::string* error = nullptr);

// An integer literal (no fraction or exponent) from 0 to 2^64-1 without a sign; else nothing.
std::optional<uint64_t> AsUint64(Value v);
// An integer literal (no fraction or exponent) within the signed 64-bit range; else nothing.
std::optional<int64_t> AsInt64(Value v);
// True for a number written as an integer: an optional minus sign and digits only.
bool IsIntegerLiteral(Value v);
// The same three on a number's literal text (a valid JSON number).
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
  Writer& BeginObject();
  Writer& EndObject();
  Writer& BeginArray();
  Writer& EndArray();
  Writer& Key(std::string_view k);
  Writer& String(std::string_view s);
  Writer& Uint(uint64_t v);
  Writer& Int(int64_t v);
  Writer& Bool(bool v);
  Writer& Null();
  // Writes text that already is JSON (one value), as it stands.
  Writer& Raw(std::string_view json);

  const std::string& str() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void beforeValue();
  std::string out_;
  std::vector<bool> first_;  // per open container: nothing written in it yet
  bool afterKey_ = false;
};

}  // namespace json
