#include "cmd/tarnwick/stdin.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "cmd/tarnwick/miner.h"

namespace tarnwick {

namespace {

bool isSpace(uint32_t c) {
  switch (c) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Whether c folds to the k-th letter of "stop" under simple case folding. The long s is the
// only character outside ASCII that folds to one of these letters.
bool foldsTo(uint32_t c, int k) {
  static constexpr char lower[] = "stop";
  uint32_t want = static_cast<unsigned char>(lower[k]);
  if (c == want || c == want - 32) return true;
  return k == 0 && c == 0x17F;
}

}  // namespace

void StopLineMatcher::reset() {
  phase_ = Letters;
  matched_ = 0;
  need_ = 0;
}

void StopLineMatcher::codePoint(uint32_t cp) {
  if (isSpace(cp)) {
    if (matched_ == 4) {
      phase_ = Trailing;
    } else if (matched_ > 0) {
      phase_ = Dead;  // white space inside the word
    }
    return;
  }
  if (phase_ == Letters && matched_ < 4 && foldsTo(cp, matched_)) {
    ++matched_;
    return;
  }
  phase_ = Dead;
}

bool StopLineMatcher::feed(std::string_view bytes) {
  for (char ch : bytes) {
    uint8_t b = static_cast<uint8_t>(ch);
    if (b == '\n') {
      bool stop = phase_ != Dead && need_ == 0 && matched_ == 4;
      reset();
      if (stop) return true;
      continue;
    }
    if (phase_ == Dead) continue;  // nothing can save this line: wait for its end
    if (need_ > 0) {
      if ((b & 0xC0) != 0x80) {
        phase_ = Dead;  // an incomplete sequence is not white space, nor a letter
        continue;
      }
      pending_ = (pending_ << 6) | (b & 0x3F);
      if (--need_ == 0) {
        if (pending_ < min_ || pending_ > 0x10FFFF || (pending_ >= 0xD800 && pending_ <= 0xDFFF))
          phase_ = Dead;
        else
          codePoint(pending_);
      }
      continue;
    }
    if (b < 0x80) {
      codePoint(b);
    } else if (b >= 0xC0 && b <= 0xDF) {
      pending_ = b & 0x1F, need_ = 1, min_ = 0x80;
    } else if (b >= 0xE0 && b <= 0xEF) {
      pending_ = b & 0x0F, need_ = 2, min_ = 0x800;
    } else if (b >= 0xF0 && b <= 0xF7) {
      pending_ = b & 0x07, need_ = 3, min_ = 0x10000;
    } else {
      phase_ = Dead;
    }
  }
  return false;
}

void watchStdin(Miner& m) {
  StopLineMatcher matcher;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // A non-blocking descriptor inherited from the parent: wait until it has data.
      pollfd p{STDIN_FILENO, POLLIN, 0};
      ::poll(&p, 1, -1);
      continue;
    }
    if (n == 0) return m.requestStop(StopReason::EndOfInput);
    if (n < 0) return m.requestStop(StopReason::InputFailed);
    if (matcher.feed(std::string_view(buf, static_cast<size_t>(n))))
      return m.requestStop(StopReason::StopTyped);
  }
}

}  // namespace tarnwick
