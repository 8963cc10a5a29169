#include "json/reader.h"

#include <cstdint>

namespace tarnwick::json {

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

std::string describe(char c) {
  auto u = static_cast<uint8_t>(c);
  if (u >= 0x20 && u < 0x7F) {
    if (c == '\'') return "'\\''";
    return std::string("'") + c + "'";
  }
  static const char* hex = "0123456789abcdef";
  return std::string("byte 0x") + hex[u >> 4] + hex[u & 15];
}

// Reads \uXXXX at i; -1 when it is not one.
int32_t u4(std::string_view t, size_t i) {
  if (i + 6 > t.size() || t[i] != '\\' || t[i + 1] != 'u') return -1;
  int32_t v = 0;
  for (size_t k = 2; k < 6; ++k) {
    int h = hexVal(t[i + k]);
    if (h < 0) return -1;
    v = v << 4 | h;
  }
  return v;
}

}  // namespace

// Records the reason of a failure at offset at: the end of the text, or the byte there. The
// first failure stands; every later call fails at once.
bool Reader::fail(size_t at, std::string_view context) {
  if (!err_.empty()) return false;
  if (at >= t_.size()) {
    err_ = "unexpected end of JSON input";
  } else {
    err_ = "invalid character " + describe(t_[at]) + " " + std::string(context) + " at offset " +
           std::to_string(at);
  }
  i_ = t_.size();
  return false;
}

void Reader::space() {
  while (i_ < t_.size() && isSpace(t_[i_])) ++i_;
}

size_t Reader::valueOffset() {
  space();
  return i_;
}

std::optional<Kind> Reader::peek() {
  if (!ok()) return std::nullopt;
  space();
  if (i_ >= t_.size()) {
    fail(i_, "");
    return std::nullopt;
  }
  switch (t_[i_]) {
    case '{': return Kind::Object;
    case '[': return Kind::Array;
    case '"': return Kind::String;
    case 't': return Kind::True;
    case 'f': return Kind::False;
    case 'n': return Kind::Null;
    default:
      if (t_[i_] == '-' || isDigit(t_[i_])) return Kind::Number;
      fail(i_, "looking for beginning of value");
      return std::nullopt;
  }
}

bool Reader::literal(std::string_view word) {
  for (size_t k = 1; k < word.size(); ++k) {
    if (i_ + k >= t_.size()) return fail(i_ + k, "");
    if (t_[i_ + k] != word[k]) return fail(i_ + k, "in literal");
  }
  i_ += word.size();
  return true;
}

bool Reader::at(Kind want) {
  auto k = peek();
  if (!k) return false;
  if (*k != want) return fail(i_, "looking for beginning of value");
  return true;
}

bool Reader::null() { return at(Kind::Null) && literal("null"); }

bool Reader::boolean(bool& out) {
  auto k = peek();
  if (!k) return false;
  if (*k != Kind::True && *k != Kind::False) return fail(i_, "looking for beginning of value");
  out = *k == Kind::True;
  return literal(out ? "true" : "false");
}

bool Reader::number(std::string_view& out) {
  if (!at(Kind::Number)) return false;
  size_t b = i_;
  if (!numberAt()) return false;
  out = t_.substr(b, i_ - b);
  return true;
}

bool Reader::string(std::string& out) {
  out.clear();
  return appendString(out);
}

bool Reader::appendString(std::string& out) { return at(Kind::String) && stringAt(&out); }

bool Reader::open(char c) {
  if (open_.size() >= kMaxDepth) {
    err_ = "exceeded max depth at offset " + std::to_string(i_);
    i_ = t_.size();
    return false;
  }
  open_ += c;
  ++i_;
  return true;
}

bool Reader::beginObject() { return at(Kind::Object) && open('{'); }

bool Reader::beginArray() { return at(Kind::Array) && open('['); }

bool Reader::next(std::string* keyOut, bool& more) {
  more = false;
  if (!ok() || open_.empty()) return false;
  char& top = open_.back();
  bool obj = top == '{' || top == '}';
  char close = obj ? '}' : ']';
  space();
  if (i_ >= t_.size()) return fail(i_, "");
  if (top == '{' || top == '[') {
    // Right after the opening bracket: the container may close at once.
    top = close;
    if (t_[i_] == close) {
      ++i_;
      open_.pop_back();
      return true;
    }
  } else if (t_[i_] == ',') {
    ++i_;
    space();
  } else if (t_[i_] == close) {
    ++i_;
    open_.pop_back();
    return true;
  } else {
    return fail(i_, obj ? "after object key:value pair" : "after array element");
  }
  if (obj && !key(keyOut)) return false;
  more = true;
  return true;
}

bool Reader::key(std::string* out) {
  if (i_ >= t_.size()) return fail(i_, "");
  if (t_[i_] != '"') return fail(i_, "looking for beginning of object key string");
  if (out) out->clear();
  keyBegin_ = i_;
  if (!stringAt(out)) return false;
  keyEnd_ = i_;
  space();
  if (i_ >= t_.size()) return fail(i_, "");
  if (t_[i_] != ':') return fail(i_, "after object key");
  ++i_;
  space();
  return true;
}

bool Reader::nextMember(std::string& key) {
  if (open_.empty() || (open_.back() != '{' && open_.back() != '}')) return false;
  bool more = false;
  return next(&key, more) && more;
}

bool Reader::nextElement() {
  if (open_.empty() || (open_.back() != '[' && open_.back() != ']')) return false;
  bool more = false;
  return next(nullptr, more) && more;
}

bool Reader::scalar() {
  char c = t_[i_];
  if (c == '"') return stringAt(nullptr);
  if (c == '-' || isDigit(c)) return numberAt();
  if (c == 't') return literal("true");
  if (c == 'f') return literal("false");
  if (c == 'n') return literal("null");
  return fail(i_, "looking for beginning of value");
}

bool Reader::skip() {
  size_t base = open_.size();
  auto start = [&]() {
    auto k = peek();
    if (!k) return false;
    return *k == Kind::Object || *k == Kind::Array ? open(t_[i_]) : scalar();
  };
  if (!start()) return false;
  while (open_.size() > base) {
    bool more = false;
    if (!next(nullptr, more)) return false;
    if (more && !start()) return false;
  }
  return true;
}

bool Reader::end() {
  if (!ok()) return false;
  space();
  if (i_ == t_.size()) return true;
  err_ = "invalid character after top-level value at offset " + std::to_string(i_);
  i_ = t_.size();
  return false;
}

bool Reader::numberAt() {
  auto digits = [&](const char* what) {
    if (i_ >= t_.size()) return fail(i_, "");
    if (!isDigit(t_[i_])) return fail(i_, what);
    while (i_ < t_.size() && isDigit(t_[i_])) ++i_;
    return true;
  };
  if (t_[i_] == '-') ++i_;
  if (i_ < t_.size() && t_[i_] == '0') {
    ++i_;
  } else if (!digits("in numeric literal")) {
    return false;
  }
  if (i_ < t_.size() && t_[i_] == '.') {
    ++i_;
    if (!digits("after decimal point in numeric literal")) return false;
  }
  if (i_ < t_.size() && (t_[i_] == 'e' || t_[i_] == 'E')) {
    ++i_;
    if (i_ < t_.size() && (t_[i_] == '+' || t_[i_] == '-')) ++i_;
    if (!digits("in exponent of numeric literal")) return false;
  }
  return true;
}

// A string at i_ (on its opening quote); its decoded text is appended to out when given.
bool Reader::stringAt(std::string* out) {
  ++i_;
  for (;;) {
    if (i_ >= t_.size()) return fail(i_, "");
    auto c = static_cast<uint8_t>(t_[i_]);
    if (c == '"') {
      ++i_;
      return true;
    }
    if (c < 0x20) return fail(i_, "in string literal");
    if (c == '\\') {
      if (!escape(out)) return false;
      continue;
    }
    if (c < 0x80) {
      if (out) *out += static_cast<char>(c);
      ++i_;
      continue;
    }
    size_t n = ValidUTF8Prefix(t_.substr(i_, 4));
    if (n == 0) {
      if (out) *out += kReplacement;
      ++i_;
    } else {
      if (out) out->append(t_.substr(i_, n));
      i_ += n;
    }
  }
}

bool Reader::escape(std::string* out) {
  if (i_ + 1 >= t_.size()) return fail(i_ + 1, "");
  char e = t_[i_ + 1];
  char plain = 0;
  switch (e) {
    case '"':
    case '\\':
    case '/': plain = e; break;
    case 'b': plain = '\b'; break;
    case 'f': plain = '\f'; break;
    case 'n': plain = '\n'; break;
    case 'r': plain = '\r'; break;
    case 't': plain = '\t'; break;
    case 'u': break;
    default: return fail(i_ + 1, "in string escape code");
  }
  if (plain != 0) {
    if (out) *out += plain;
    i_ += 2;
    return true;
  }
  for (size_t k = 2; k < 6; ++k) {
    if (i_ + k >= t_.size()) return fail(i_ + k, "");
    if (hexVal(t_[i_ + k]) < 0) return fail(i_ + k, "in \\u hexadecimal character escape");
  }
  auto r = static_cast<uint32_t>(u4(t_, i_));
  i_ += 6;
  if (r >= 0xD800 && r < 0xE000) {
    // A high surrogate joins with a following low one; anything else stands alone and
    // reads as U+FFFD, leaving what follows to be read on its own.
    int32_t lo = u4(t_, i_);
    if (r < 0xDC00 && lo >= 0xDC00 && lo < 0xE000) {
      r = 0x10000 + ((r - 0xD800) << 10) + (static_cast<uint32_t>(lo) - 0xDC00);
      i_ += 6;
    } else {
      r = 0xFFFD;
    }
  }
  if (out) appendUTF8(*out, r);
  return true;
}

}  // namespace tarnwick::json
