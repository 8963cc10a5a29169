#include "json/json.h"

#include "json/reader.h"

#include <charconv>
#include <cstring>
#include <limits>
#include <utility>

namespace json {

std::string_view KindName(Kind k) {
  switch (k) {
    case Kind::Null: return "null";
    case Kind::False: return "false";
    case Kind::True: return "true";
    case Kind::Number: return "number";
    case Kind::String: return "string";
    case Kind::Array: return "array";
    case Kind::Object: return "object";
  }
  return "value";
}

size_t ValidUTF8Prefix(std::string_view s) {
  if (s.empty()) return 0;
  auto b = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
  auto cont = [&](size_t i, uint8_t lo = 0x80, uint8_t hi = 0xBF) {
    return i < s.size() && b(i) >= lo && b(i) <= hi;
  };
  uint8_t c = b(0);
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    // E0 excludes overlong forms, ED excludes the UTF-16 surrogates.
    uint8_t lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
    return cont(1, lo, hi) && cont(2) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    // F0 excludes overlong forms, F4 caps the code space at U+10FFFF.
    uint8_t lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
    return cont(1, lo, hi) && cont(2) && cont(3) ? 4 : 0;
  }
  return 0;
}

std::pair<char32_t, size_t> DecodeUTF8(std::string_view s) {
  size_t n = ValidUTF8Prefix(s);
  auto b = [&](size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(s[i])); };
  switch (n) {
    case 0: return {0, 0};
    case 1: return {b(0), 1};
    case 2: return {(b(0) & 0x1F) << 6 | (b(1) & 0x3F), 2};
    case 3: return {(b(0) & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F), 3};
    default:
      return {(b(0) & 0x07) << 18 | (b(1) & 0x3F) << 12 | (b(2) & 0x3F) << 6 | (b(3) & 0x3F), 4};
  }
}

namespace {

// Decodes the first rune of valid UTF-8 text, U+FFFD for a byte that begins none; advances i.
uint32_t nextRune(std::string_view s, size_t& i) {
  auto [r, n] = DecodeUTF8(s.substr(i));
  if (n == 0) {
    ++i;
    return 0xFFFD;
  }
  i += n;
  return r;
}

}  // namespace

// Builds a Document from the pull reader's walk: one node per value, in source order, with
// an explicit stack of open containers, so that the nesting depth costs heap, never call stack.
class Parser {
 public:
  Parser(std::string_view text, Document& doc) : t_(text), r_(text), d_(doc) {}

  // Parses one value from the first non-space byte; with whole set, nothing but white space
  // may follow it.
  bool parse(bool whole) {
    if (!value()) return false;
    while (!open_.empty()) {
      size_t top = open_.back();
      bool more;
      if (d_.nodes_[top].kind == Kind::Object) {
        more = r_.nextMember(key_);
        if (more) {
          size_t n = addNode(Kind::String, r_.keyBegin());
          closeNode(n, r_.keyEnd());
          d_.nodes_[n].str = d_.strings_.size();
          d_.nodes_[n].len = key_.size();
          d_.strings_ += key_;
        }
      } else {
        more = r_.nextElement();
      }
      if (!r_.ok()) return false;
      if (!more) {
        closeNode(top, r_.offset());
        open_.pop_back();
      } else if (!value()) {
        return false;
      }
    }
    d_.text_.assign(t_.substr(0, r_.offset()));
    return !whole || r_.end();
  }

  const std::string& error() const { return r_.error(); }

 private:
  size_t addNode(Kind k, size_t begin) {
    d_.nodes_.push_back(Document::Node{k, begin, begin, 0, 0, 0});
    return d_.nodes_.size() - 1;
  }
  void closeNode(size_t n, size_t end) {
    d_.nodes_[n].end = end;
    d_.nodes_[n].after = d_.nodes_.size();
  }

  bool value() {
    auto k = r_.peek();
    if (!k) return false;
    size_t b = r_.valueOffset();
    bool ok = true;
    switch (*k) {
      case Kind::Object:
      case Kind::Array:
        if (!(*k == Kind::Object ? r_.beginObject() : r_.beginArray())) return false;
        open_.push_back(addNode(*k, b));
        return true;
      case Kind::String: {
        size_t start = d_.strings_.size();
        if (!r_.appendString(d_.strings_)) return false;
        size_t n = addNode(Kind::String, b);
        d_.nodes_[n].str = start;
        d_.nodes_[n].len = d_.strings_.size() - start;
        closeNode(n, r_.offset());
        return true;
      }
      case Kind::Number: {
        std::string_view lit;
        ok = r_.number(lit);
        break;
      }
      case Kind::Null: ok = r_.null(); break;
      case Kind::True:
      case Kind::False: {
        bool v;
        ok = r_.boolean(v);
        break;
      }
    }
    if (!ok) return false;
    closeNode(addNode(*k, b), r_.offset());
    return true;
  }

  std::string_view t_;
  Reader r_;
  Document& d_;
  std::vector<size_t> open_;  // node indices of the unclosed containers
  std::string key_;
};

namespace {

std::optional<Document> parseImpl(std::string_view text, bool whole, std::string* error) {
  Document doc;
  Parser p(text, doc);
  if (!p.parse(whole)) {
    if (error) *error = p.error();
    return std::nullopt;
  }
  return doc;
}

}  // namespace

// --- values ---

Kind Value::kind() const { return doc_->nodes_[node_].kind; }

std::string_view Value::raw() const {
  const auto& n = doc_->nodes_[node_];
  return std::string_view(doc_->text_).substr(n.begin, n.end - n.begin);
}

std::string_view Value::str() const {
  const auto& n = doc_->nodes_[node_];
  if (n.kind != Kind::String) return {};
  return std::string_view(doc_->strings_).substr(n.str, n.len);
}

Value::Elements Value::elements() const {
  const auto& n = doc_->nodes_[node_];
  if (n.kind != Kind::Array) return {doc_, 0, 0};
  return {doc_, node_ + 1, n.after};
}

Value::Members Value::members() const {
  const auto& n = doc_->nodes_[node_];
  if (n.kind != Kind::Object) return {doc_, 0, 0};
  return {doc_, node_ + 1, n.after};
}

Value::ElementIterator Value::Elements::begin() const { return {doc, first}; }
Value::ElementIterator Value::Elements::end() const { return {doc, last}; }
Value::MemberIterator Value::Members::begin() const { return {doc, first}; }
Value::MemberIterator Value::Members::end() const { return {doc, last}; }

Value::ElementIterator& Value::ElementIterator::operator++() {
  i_ = doc_->nodes_[i_].after;
  return *this;
}

// An object's children are its keys and values in turn.
Member Value::MemberIterator::operator*() const {
  return Member{Value(doc_, i_).str(), doc_, i_ + 1};
}

Value::MemberIterator& Value::MemberIterator::operator++() {
  i_ = doc_->nodes_[i_ + 1].after;
  return *this;
}

Value Member::value() const { return Value(doc, node); }

std::optional<Document> Parse(std::string_view text, std::string* error) {
  return parseImpl(text, true, error);
}

std::optional<Document> ParseFirst(std::string_view text, std::string* error) {
  return parseImpl(text, false, error);
}

// --- numbers and keys ---

bool IsIntegerLiteral(std::string_view literal) {
  return literal.find_first_of(".eE") == std::string_view::npos;
}

std::optional<uint64_t> ParseUint64(std::string_view r) {
  if (r.empty() || r[0] == '-' || !IsIntegerLiteral(r)) return std::nullopt;
  uint64_t out = 0;
  auto [p, ec] = std::from_chars(r.data(), r.data() + r.size(), out);
  if (ec != std::errc() || p != r.data() + r.size()) return std::nullopt;
  return out;
}

std::optional<int64_t> ParseInt64(std::string_view r) {
  if (r.empty() || !IsIntegerLiteral(r)) return std::nullopt;
  int64_t out = 0;
  auto [p, ec] = std::from_chars(r.data(), r.data() + r.size(), out);
  if (ec != std::errc() || p != r.data() + r.size()) return std::nullopt;
  return out;
}

bool IsIntegerLiteral(Value v) { return v.kind() == Kind::Number && IsIntegerLiteral(v.raw()); }

std::optional<uint64_t> AsUint64(Value v) {
  if (v.kind() != Kind::Number) return std::nullopt;
  return ParseUint64(v.raw());
}

std::optional<int64_t> AsInt64(Value v) {
  if (v.kind() != Kind::Number) return std::nullopt;
  return ParseInt64(v.raw());
}

bool EqualFoldASCII(std::string_view key, std::string_view asciiName) {
  auto lower = [](uint32_t c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; };
  size_t i = 0;
  for (char nc : asciiName) {
    if (i >= key.size()) return false;
    uint32_t r = nextRune(key, i);
    uint32_t n = lower(static_cast<uint8_t>(nc));
    if (r < 0x80) {
      if (lower(r) != n) return false;
    } else if (!((r == 0x212A && n == 'k') || (r == 0x017F && n == 's'))) {
      return false;
    }
  }
  return i == key.size();
}

int MatchField(std::string_view key, std::span<const std::string_view> names) {
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i] == key) return static_cast<int>(i);
  }
  for (size_t i = 0; i < names.size(); ++i) {
    if (EqualFoldASCII(key, names[i])) return static_cast<int>(i);
  }
  return -1;
}

// --- writing ---

void AppendQuoted(std::string& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<uint8_t>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<': out += "\\u003c"; break;
        case '>': out += "\\u003e"; break;
        case '&': out += "\\u0026"; break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 15];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    size_t n = ValidUTF8Prefix(s.substr(i));
    if (n == 0) {
      out += "\\ufffd";
      ++i;
    } else if (n == 3 && c == 0xE2 && static_cast<uint8_t>(s[i + 1]) == 0x80 &&
               (static_cast<uint8_t>(s[i + 2]) & 0xFE) == 0xA8) {
      // U+2028 and U+2029 end lines in some script parsers.
      out += static_cast<uint8_t>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      i += 3;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  out += '"';
}

void Writer::beforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_ += ',';
    first_.back() = false;
  }
}

Writer& Writer::BeginObject() {
  beforeValue();
  out_ += '{';
  first_.push_back(true);
  return *this;
}

Writer& Writer::EndObject() {
  out_ += '}';
  first_.pop_back();
  return *this;
}

Writer& Writer::BeginArray() {
  beforeValue();
  out_ += '[';
  first_.push_back(true);
  return *this;
}

Writer& Writer::EndArray() {
  out_ += ']';
  first_.pop_back();
  return *this;
}

Writer& Writer::Key(std::string_view k) {
  beforeValue();
  AppendQuoted(out_, k);
  out_ += ':';
  afterKey_ = true;
  return *this;
}

Writer& Writer::String(std::string_view s) {
  beforeValue();
  AppendQuoted(out_, s);
  return *this;
}

Writer& Writer::Uint(uint64_t v) {
  beforeValue();
  out_ += std::to_string(v);
  return *this;
}

Writer& Writer::Int(int64_t v) {
  beforeValue();
  out_ += std::to_string(v);
  return *this;
}

Writer& Writer::Bool(bool v) {
  beforeValue();
  out_ += v ? "true" : "false";
  return *this;
}

Writer& Writer::Null() {
  beforeValue();
  out_ += "null";
  return *this;
}

Writer& Writer::Raw(std::string_view json) {
  beforeValue();
  out_ += json;
  return *this;
}

}  // namespace json
