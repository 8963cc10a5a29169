// Finding where the first JSON value of a byte stream ends, while the stream is still
// arriving, so that a reader can stop reading there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tarnwick::json {

// An incremental scanner for the first JSON value of a stream fed in chunks of any size. It
// skips leading white space, follows strings with their escapes and counts nesting; a bare
// number ends at the first byte that cannot continue it or at the end of the stream, a bare
// literal once it is spelled out. It checks structure only (brackets are counted, not
// matched): the reader validates the value. Its state is a few counters, whatever the input.
// On any text whose first value the reader reads whole, it ends exactly where that value ends.
class Scanner {
 public:
  enum class State : uint8_t {
    Blank,     // nothing but white space so far
    Open,      // inside the value
    Complete,  // the value ended: it spans [begin(), end())
    Invalid,   // what follows the white space cannot begin a value
  };

  // Scans the next chunk and gives how many of its bytes lie before the value's end (all of
  // them while the state stays Blank or Open; the offending byte included when it becomes
  // Invalid). Once Complete or Invalid, further chunks are not looked at and give 0.
  size_t feed(std::string_view chunk);
  // The stream has ended: a bare number still open is then complete. Gives the state.
  State finish();

  State state() const { return state_; }
  // Stream offset of the value's first byte; meaningful once the state is Open or Complete.
  uint64_t begin() const { return begin_; }
  // Stream offset one past the value's last byte; meaningful once Complete.
  uint64_t end() const { return end_; }

 private:
  enum class Mode : uint8_t {
    Lead,        // before the value
    Nest,        // inside an array or object, outside strings
    Str,         // inside a string (top level when depth_ is 0)
    StrEscape,   // right after a backslash in a string
    Literal,     // in true, false or null
    NumSign,     // after a leading minus
    NumZero,     // after a leading 0
    NumInt,      // in the integer digits (not led by 0)
    NumDot,      // after the decimal point
    NumFrac,     // in the fraction digits
    NumExp,      // after e or E
    NumExpSign,  // after the exponent's sign
    NumExpInt,   // in the exponent digits
    Done,
  };

  // What one byte did to the scan (see feed).
  enum class Step : uint8_t {
    More,        // the scan goes on after it
    EndsWith,    // the scan ended with it: the value's last byte, or the offending one
    EndsBefore,  // the scan ended before it: a number that it cannot continue
  };
  Step step(char c, uint64_t at);
  Step lead(char c, uint64_t at);
  Step nest(char c, uint64_t at);
  Step inString(char c, uint64_t at);
  Step literal(char c, uint64_t at);
  Step number(char c, uint64_t at);
  Step invalid();
  Step endsWith(uint64_t at);
  Step endsBefore(uint64_t at);
  void complete(uint64_t end);

  State state_ = State::Blank;
  Mode mode_ = Mode::Lead;
  uint8_t litMatched_ = 0;  // letters of the literal seen so far
  char lit_ = 0;            // its first letter: 't', 'f' or 'n'
  uint64_t depth_ = 0;      // open arrays and objects
  uint64_t pos_ = 0;        // stream offset of the next byte to scan
  uint64_t begin_ = 0;
  uint64_t end_ = 0;
};

}  // namespace tarnwick::json
