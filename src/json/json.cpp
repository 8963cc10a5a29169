#include "json/json.h"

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

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void appendUTF8(std::string& out, uint32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

// Decodes the first rune of valid UTF-8 text; advances i.
uint32_t nextRune(std::string_view s, size_t& i) {
  size_t n = ValidUTF8Prefix(s.substr(i));
  if (n == 0) {
    ++i;
    return 0xFFFD;
  }
  auto b = [&](size_t k) { return static_cast<uint32_t>(static_cast<uint8_t>(s[i + k])); };
  uint32_t r;
  switch (n) {
    case 1: r = b(0); break;
    case 2: r = (b(0) & 0x1F) << 6 | (b(1) & 0x3F); break;
    case 3: r = (b(0) & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F); break;
    default: r = (b(0) & 0x07) << 18 | (b(1) & 0x3F) << 12 | (b(2) & 0x3F) << 6 | (b(3) & 0x3F);
  }
  i += n;
  return r;
}

}  // namespace

// The reader: one pass over the text with an explicit stack of open containers, so that the
// nesting depth costs heap, never call stack.
class Parser {
 public:
  Parser(std::string_view text, Document& doc) : t_(text), d_(doc) {}

  // Parses one value from the first non-space byte; returns the offset just past it.
  bool parse(size_t& endOut) {
    size_t i = skip(0);
    std::vector<size_t> open;  // node indices of the unclosed containers
    for (;;) {
      // A value starts at i.
      if (i >= t_.size()) return fail(i, "");
      char c = t_[i];
      if (c == '{' || c == '[') {
        if (open.size() >= kMaxDepth) {
          err_ = "exceeded max depth at offset " + std::to_string(i);
          return false;
        }
        open.push_back(addNode(c == '{' ? Kind::Object : Kind::Array, i));
        i = skip(i + 1);
        char close = c == '{' ? '}' : ']';
        if (i < t_.size() && t_[i] == close) {
          closeNode(open.back(), i + 1);
          open.pop_back();
          ++i;
        } else if (c == '{') {
          if (!key(i)) return false;
          continue;
        } else {
          continue;
        }
      } else if (!scalar(i)) {
        return false;
      }
      // A value has ended at i; close containers or move on to the next element.
      for (;;) {
        if (open.empty()) {
          d_.text_.assign(t_.substr(0, i));
          endOut = i;
          return true;
        }
        i = skip(i);
        if (i >= t_.size()) return fail(i, "");
        size_t top = open.back();
        bool obj = d_.nodes_[top].kind == Kind::Object;
        char ch = t_[i];
        if (ch == ',') {
          i = skip(i + 1);
          if (obj && !key(i)) return false;
          break;
        }
        if (ch == (obj ? '}' : ']')) {
          closeNode(top, i + 1);
          open.pop_back();
          ++i;
          continue;
        }
        return fail(i, obj ? "after object key:value pair" : "after array element");
      }
    }
  }

  size_t skip(size_t i) const {
    while (i < t_.size() && isSpace(t_[i])) ++i;
    return i;
  }

  const std::string& error() const { return err_; }

 private:
  // Records the reason of a failure at offset at: the end of the text, or the byte there.
  bool fail(size_t at, std::string_view context) {
    if (at >= t_.size()) {
      err_ = "unexpected end of JSON input";
    } else {
      err_ = "invalid character " + describe(t_[at]) + " " + std::string(context) +
             " at offset " + std::to_string(at);
    }
    return false;
  }

  static std::string describe(char c) {
    auto u = static_cast<uint8_t>(c);
    if (u >= 0x20 && u < 0x7F) {
      if (c == '\'') return "'\\''";
      return std::string("'") + c + "'";
    }
    static const char* hex = "0123456789abcdef";
    return std::string("byte 0x") + hex[u >> 4] + hex[u & 15];
  }

  size_t addNode(Kind k, size_t begin) {
    d_.nodes_.push_back(Document::Node{k, begin, begin, 0, 0, 0});
    return d_.nodes_.size() - 1;
  }
  void closeNode(size_t n, size_t end) {
    d_.nodes_[n].end = end;
    d_.nodes_[n].after = d_.nodes_.size();
  }

  // An object key at i, its colon, and the white space up to its value.
  bool key(size_t& i) {
    if (i >= t_.size()) return fail(i, "");
    if (t_[i] != '"') return fail(i, "looking for beginning of object key string");
    if (!string(i)) return false;
    i = skip(i);
    if (i >= t_.size()) return fail(i, "");
    if (t_[i] != ':') return fail(i, "after object key");
    i = skip(i + 1);
    return true;
  }

  bool scalar(size_t& i) {
    char c = t_[i];
    if (c == '"') return string(i);
    if (c == '-' || isDigit(c)) return number(i);
    for (auto [word, kind] : {std::pair{std::string_view("true"), Kind::True},
                              std::pair{std::string_view("false"), Kind::False},
                              std::pair{std::string_view("null"), Kind::Null}}) {
      if (c != word[0]) continue;
      for (size_t k = 1; k < word.size(); ++k) {
        if (i + k >= t_.size()) return fail(i + k, "");
        if (t_[i + k] != word[k]) return fail(i + k, "in literal");
      }
      closeNode(addNode(kind, i), i + word.size());
      i += word.size();
      return true;
    }
    return fail(i, "looking for beginning of value");
  }

  bool number(size_t& i) {
    size_t b = i;
    auto digits = [&](const char* what) {
      if (i >= t_.size()) return fail(i, "");
      if (!isDigit(t_[i])) return fail(i, what);
      while (i < t_.size() && isDigit(t_[i])) ++i;
      return true;
    };
    if (t_[i] == '-') ++i;
    if (i < t_.size() && t_[i] == '0') {
      ++i;
    } else if (!digits("in numeric literal")) {
      return false;
    }
    if (i < t_.size() && t_[i] == '.') {
      ++i;
      if (!digits("after decimal point in numeric literal")) return false;
    }
    if (i < t_.size() && (t_[i] == 'e' || t_[i] == 'E')) {
      ++i;
      if (i < t_.size() && (t_[i] == '+' || t_[i] == '-')) ++i;
      if (!digits("in exponent of numeric literal")) return false;
    }
    closeNode(addNode(Kind::Number, b), i);
    return true;
  }

  // A string at i (on its opening quote); its decoded text goes to the document's store.
  bool string(size_t& i) {
    size_t b = i++;
    std::string& out = d_.strings_;
    size_t start = out.size();
    for (;;) {
      if (i >= t_.size()) return fail(i, "");
      auto c = static_cast<uint8_t>(t_[i]);
      if (c == '"') {
        ++i;
        break;
      }
      if (c < 0x20) return fail(i, "in string literal");
      if (c == '\\') {
        if (!escape(i, out)) return false;
        continue;
      }
      size_t n = ValidUTF8Prefix(t_.substr(i));
      if (n == 0) {
        out += kReplacement;
        ++i;
      } else {
        out.append(t_.substr(i, n));
        i += n;
      }
    }
    size_t n = addNode(Kind::String, b);
    closeNode(n, i);
    d_.nodes_[n].str = start;
    d_.nodes_[n].len = out.size() - start;
    return true;
  }

  // Reads \uXXXX at i; -1 when it is not one (nothing consumed then).
  int32_t u4(size_t i) const {
    if (i + 6 > t_.size() || t_[i] != '\\' || t_[i + 1] != 'u') return -1;
    int32_t v = 0;
    for (size_t k = 2; k < 6; ++k) {
      int h = hexVal(t_[i + k]);
      if (h < 0) return -1;
      v = v << 4 | h;
    }
    return v;
  }

  bool escape(size_t& i, std::string& out) {
    if (i + 1 >= t_.size()) return fail(i + 1, "");
    char e = t_[i + 1];
    switch (e) {
      case '"': case '\\': case '/': out += e; i += 2; return true;
      case 'b': out += '\b'; i += 2; return true;
      case 'f': out += '\f'; i += 2; return true;
      case 'n': out += '\n'; i += 2; return true;
      case 'r': out += '\r'; i += 2; return true;
      case 't': out += '\t'; i += 2; return true;
      case 'u': break;
      default: return fail(i + 1, "in string escape code");
    }
    for (size_t k = 2; k < 6; ++k) {
      if (i + k >= t_.size()) return fail(i + k, "");
      if (hexVal(t_[i + k]) < 0) return fail(i + k, "in \\u hexadecimal character escape");
    }
    auto r = static_cast<uint32_t>(u4(i));
    i += 6;
    if (r >= 0xD800 && r < 0xE000) {
      // A high surrogate joins with a following low one; anything else stands alone and
      // reads as U+FFFD, leaving what follows to be read on its own.
      int32_t lo = u4(i);
      if (r < 0xDC00 && lo >= 0xDC00 && lo < 0xE000) {
        r = 0x10000 + ((r - 0xD800) << 10) + (static_cast<uint32_t>(lo) - 0xDC00);
        i += 6;
      } else {
        r = 0xFFFD;
      }
    }
    appendUTF8(out, r);
    return true;
  }

  std::string_view t_;
  Document& d_;
  std::string err_;
};

namespace {

std::optional<Document> parseImpl(std::string_view text, bool whole, std::string* error) {
  Document doc;
  Parser p(text, doc);
  size_t end = 0;
  if (!p.parse(end)) {
    if (error) *error = p.error();
    return std::nullopt;
  }
  if (whole) {
    size_t i = p.skip(end);
    if (i != text.size()) {
      if (error) {
        *error = "invalid character after top-level value at offset " + std::to_string(i);
      }
      return std::nullopt;
    }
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

bool IsIntegerLiteral(Value v) {
  if (v.kind() != Kind::Number) return false;
  return v.raw().find_first_of(".eE") == std::string_view::npos;
}

std::optional<uint64_t> AsUint64(Value v) {
  if (!IsIntegerLiteral(v) || v.raw()[0] == '-') return std::nullopt;
  std::string_view r = v.raw();
  uint64_t out = 0;
  auto [p, ec] = std::from_chars(r.data(), r.data() + r.size(), out);
  if (ec != std::errc() || p != r.data() + r.size()) return std::nullopt;
  return out;
}

std::optional<int64_t> AsInt64(Value v) {
  if (!IsIntegerLiteral(v)) return std::nullopt;
  std::string_view r = v.raw();
  int64_t out = 0;
  auto [p, ec] = std::from_chars(r.data(), r.data() + r.size(), out);
  if (ec != std::errc() || p != r.data() + r.size()) return std::nullopt;
  return out;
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
