#include "json/scan.h"

namespace tarnwick::json {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

std::string_view literalWord(char first) {
  switch (first) {
    case 't': return "true";
    case 'f': return "false";
    default: return "null";
  }
}

}  // namespace

void Scanner::complete(uint64_t end) {
  end_ = end;
  state_ = State::Complete;
  mode_ = Mode::Done;
}

// The steps are inlined into feed, the one loop over the bytes, which stays as fast as one
// function with them all written in its body.
//
// Each mode's step gives what its byte did: the value goes on past it, or the scan ended with
// it (the byte that closes the value, or the offending one), or before it (a number ends
// before the byte that cannot continue it). `at` is the byte's stream offset.

[[gnu::always_inline]] inline Scanner::Step Scanner::invalid() {
  state_ = State::Invalid;
  mode_ = Mode::Done;
  return Step::EndsWith;
}

[[gnu::always_inline]] inline Scanner::Step Scanner::endsWith(uint64_t at) {
  complete(at + 1);
  return Step::EndsWith;
}

[[gnu::always_inline]] inline Scanner::Step Scanner::endsBefore(uint64_t at) {
  complete(at);
  return Step::EndsBefore;
}

[[gnu::always_inline]] inline Scanner::Step Scanner::lead(char c, uint64_t at) {
  if (isSpace(c)) return Step::More;
  begin_ = at;
  state_ = State::Open;
  if (c == '{' || c == '[') {
    depth_ = 1;
    mode_ = Mode::Nest;
  } else if (c == '"') {
    mode_ = Mode::Str;
  } else if (c == '-') {
    mode_ = Mode::NumSign;
  } else if (c == '0') {
    mode_ = Mode::NumZero;
  } else if (isDigit(c)) {
    mode_ = Mode::NumInt;
  } else if (c == 't' || c == 'f' || c == 'n') {
    lit_ = c;
    litMatched_ = 1;
    mode_ = Mode::Literal;
  } else {
    return invalid();
  }
  return Step::More;
}

[[gnu::always_inline]] inline Scanner::Step Scanner::nest(char c, uint64_t at) {
  if (c == '"') {
    mode_ = Mode::Str;
  } else if (c == '{' || c == '[') {
    ++depth_;
  } else if (c == '}' || c == ']') {
    if (--depth_ == 0) return endsWith(at);
  }
  return Step::More;
}

[[gnu::always_inline]] inline Scanner::Step Scanner::inString(char c, uint64_t at) {
  if (c == '\\') {
    mode_ = Mode::StrEscape;
  } else if (c == '"') {
    if (depth_ == 0) return endsWith(at);
    mode_ = Mode::Nest;
  }
  return Step::More;
}

[[gnu::always_inline]] inline Scanner::Step Scanner::literal(char c, uint64_t at) {
  std::string_view word = literalWord(lit_);
  if (c != word[litMatched_]) return invalid();
  if (++litMatched_ == word.size()) return endsWith(at);
  return Step::More;
}

[[gnu::always_inline]] inline Scanner::Step Scanner::number(char c, uint64_t at) {
  switch (mode_) {
    case Mode::NumSign:
      if (c == '0') {
        mode_ = Mode::NumZero;
      } else if (isDigit(c)) {
        mode_ = Mode::NumInt;
      } else {
        return endsBefore(at);
      }
      return Step::More;
    case Mode::NumZero:
    case Mode::NumInt:
    case Mode::NumFrac:
      if (isDigit(c) && mode_ != Mode::NumZero) return Step::More;
      if (c == '.' && mode_ != Mode::NumFrac) {
        mode_ = Mode::NumDot;
      } else if (c == 'e' || c == 'E') {
        mode_ = Mode::NumExp;
      } else {
        return endsBefore(at);
      }
      return Step::More;
    case Mode::NumDot:
      if (!isDigit(c)) return endsBefore(at);
      mode_ = Mode::NumFrac;
      return Step::More;
    case Mode::NumExp:
      if (c == '+' || c == '-') {
        mode_ = Mode::NumExpSign;
        return Step::More;
      }
      [[fallthrough]];
    case Mode::NumExpSign:
      if (!isDigit(c)) return endsBefore(at);
      mode_ = Mode::NumExpInt;
      return Step::More;
    default:  // Mode::NumExpInt
      if (!isDigit(c)) return endsBefore(at);
      return Step::More;
  }
}

[[gnu::always_inline]] inline Scanner::Step Scanner::step(char c, uint64_t at) {
  switch (mode_) {
    case Mode::Lead: return lead(c, at);
    case Mode::Nest: return nest(c, at);
    case Mode::Str: return inString(c, at);
    case Mode::StrEscape:
      // Any escape's first byte; the four hex digits of \u need no care: they hold no quote
      // or backslash.
      mode_ = Mode::Str;
      return Step::More;
    case Mode::Literal: return literal(c, at);
    case Mode::Done: return Step::EndsBefore;
    default: return number(c, at);
  }
}

size_t Scanner::feed(std::string_view chunk) {
  if (mode_ == Mode::Done) return 0;
  for (size_t i = 0; i < chunk.size(); ++i) {
    switch (step(chunk[i], pos_ + i)) {
      case Step::More: break;
      case Step::EndsWith: return i + 1;
      case Step::EndsBefore: return i;
    }
  }
  pos_ += chunk.size();
  return chunk.size();
}

Scanner::State Scanner::finish() {
  switch (mode_) {
    case Mode::NumSign:
    case Mode::NumZero:
    case Mode::NumInt:
    case Mode::NumDot:
    case Mode::NumFrac:
    case Mode::NumExp:
    case Mode::NumExpSign:
    case Mode::NumExpInt: complete(pos_); break;
    default: break;
  }
  return state_;
}

}  // namespace tarnwick::json
