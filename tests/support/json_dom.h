// Test support: a JSON document model over the pull reader, for tests, fuzz targets and
// benchmarks that look at JSON text as a tree (the oracles of the record readers). Parse builds
// a Document that keeps every value's exact source text beside its decoded form; the reading
// rules and error texts are the pull reader's own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"

namespace tarnwick::json {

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

}  // namespace tarnwick::json
