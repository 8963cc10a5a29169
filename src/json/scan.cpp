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

size_t Scanner::feed(std::string_view chunk) {
  if (mode_ == Mode::Done) return 0;
  size_t i = 0;
  // A number ends before the byte that cannot continue it; every other value ends with the
  // byte that closes it.
  auto endNumberBefore = [&] { complete(pos_ + i); };
  for (; i < chunk.size(); ++i) {
    const char c = chunk[i];
    switch (mode_) {
      case Mode::Lead:
        if (isSpace(c)) break;
        begin_ = pos_ + i;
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
          state_ = State::Invalid;
          mode_ = Mode::Done;
          return i + 1;
        }
        break;
      case Mode::Nest:
        if (c == '"') {
          mode_ = Mode::Str;
        } else if (c == '{' || c == '[') {
          ++depth_;
        } else if (c == '}' || c == ']') {
          if (--depth_ == 0) {
            complete(pos_ + i + 1);
            return i + 1;
          }
        }
        break;
      case Mode::Str:
        if (c == '\\') {
          mode_ = Mode::StrEscape;
        } else if (c == '"') {
          if (depth_ == 0) {
            complete(pos_ + i + 1);
            return i + 1;
          }
          mode_ = Mode::Nest;
        }
        break;
      case Mode::StrEscape:
        // Any escape's first byte; the four hex digits of \u need no care: they hold no
        // quote or backslash.
        mode_ = Mode::Str;
        break;
      case Mode::Literal: {
        std::string_view word = literalWord(lit_);
        if (c != word[litMatched_]) {
          state_ = State::Invalid;
          mode_ = Mode::Done;
          return i + 1;
        }
        if (++litMatched_ == word.size()) {
          complete(pos_ + i + 1);
          return i + 1;
        }
        break;
      }
      case Mode::NumSign:
        if (c == '0') {
          mode_ = Mode::NumZero;
        } else if (isDigit(c)) {
          mode_ = Mode::NumInt;
        } else {
          endNumberBefore();
          return i;
        }
        break;
      case Mode::NumZero:
      case Mode::NumInt:
      case Mode::NumFrac:
        if (isDigit(c) && mode_ != Mode::NumZero) break;
        if (c == '.' && mode_ != Mode::NumFrac) {
          mode_ = Mode::NumDot;
        } else if (c == 'e' || c == 'E') {
          mode_ = Mode::NumExp;
        } else {
          endNumberBefore();
          return i;
        }
        break;
      case Mode::NumDot:
        if (!isDigit(c)) {
          endNumberBefore();
          return i;
        }
        mode_ = Mode::NumFrac;
        break;
      case Mode::NumExp:
        if (c == '+' || c == '-') {
          mode_ = Mode::NumExpSign;
          break;
        }
        [[fallthrough]];
      case Mode::NumExpSign:
        if (!isDigit(c)) {
          endNumberBefore();
          return i;
        }
        mode_ = Mode::NumExpInt;
        break;
      case Mode::NumExpInt:
        if (!isDigit(c)) {
          endNumberBefore();
          return i;
        }
        break;
      case Mode::Done: return i;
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
