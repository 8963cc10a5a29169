// The standard-input watcher: a line "stop" (any letter case, white space around it) or the end
// of input requests the stop.
#pragma once

#include <cstdint>
#include <string_view>

namespace tarnwick {

// Recognises lines that are "stop" once Unicode white space is trimmed from both ends and
// letter case is folded (so "STOP" and "\u017Ftop" with a long s match). Reads input in chunks
// of any size and keeps constant memory however long a line is: only the progress through
// "stop" and at most one incomplete UTF-8 sequence are kept.
class StopLineMatcher {
 public:
  // Feeds the next bytes; tells whether a line ended by a line feed among them was "stop".
  // Bytes after that line are not examined.
  bool feed(std::string_view bytes);

 private:
  void codePoint(uint32_t cp);
  void reset();

  enum Phase { Letters, Trailing, Dead };
  Phase phase_ = Letters;
  int matched_ = 0;       // letters of "stop" seen so far
  uint32_t pending_ = 0;  // code point being assembled
  int need_ = 0;          // continuation bytes still expected
  uint32_t min_ = 0;      // smallest code point the sequence may encode (no overlong forms)
};

class Miner;

// Body of the watcher thread: reads standard input in 4096-byte chunks and requests the stop
// on a "stop" line, at the end of input or on a read error, naming which (with the error);
// then returns. While standard input is the terminal and the process a background job of it,
// it does not read (the terminal would stop the process), says so once, and looks every
// second whether the process is in the foreground again; it returns when the stop comes.
void watchStdin(Miner& m);

}  // namespace tarnwick
