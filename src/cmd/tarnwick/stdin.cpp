#include "cmd/tarnwick/stdin.h"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "cmd/tarnwick/miner.h"
#include "net/wait.h"

namespace tarnwick {

namespace {

bool isSpace(uint32_t c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    default: return c >= 0x2000 && c <= 0x200A;
  }
}

// Whether c folds to the k-th letter of "stop" under simple case folding. The long s is the
// only character outside ASCII that folds to one of these letters.
bool foldsTo(uint32_t c, int k) {
  static constexpr char kLower[] = "stop";
  uint32_t want = static_cast<unsigned char>(kLower[k]);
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

namespace {

// How often a miner in the background of its terminal looks whether it is in the foreground.
constexpr int kForegroundCheckMs = 1000;

// Whether standard input is the controlling terminal and the process is not in its foreground
// process group, where a read would have the terminal stop the whole process.
bool inBackgroundOfTerminal() {
  pid_t fg = ::tcgetpgrp(STDIN_FILENO);
  return fg > 0 && fg != ::getpgrp();
}

}  // namespace

void watchStdin(Miner& m) {
  // With SIGTTIN blocked in the one thread that reads the terminal, a read from the background
  // fails with EIO instead of stopping the process. That covers a move to the background
  // between the foreground test and the read (Ctrl-Z and bg during a blocked read included).
  sigset_t ttin;
  sigemptyset(&ttin);
  sigaddset(&ttin, SIGTTIN);
  pthread_sigmask(SIG_BLOCK, &ttin, nullptr);

  StopLineMatcher matcher;
  bool toldBackground = false;
  char buf[4096];
  for (;;) {
    if (inBackgroundOfTerminal()) {
      if (!toldBackground) {
        toldBackground = true;
        m.logf(
            "standard input is the terminal and the miner runs in the background: type stop "
            "after fg, or send SIGINT or SIGTERM");
      }
      if (m.stopCh.waitFor(kForegroundCheckMs)) return;
      continue;
    }
    ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    const int err = n < 0 ? errno : 0;  // before the calls below can change errno
    if (err == EINTR) continue;
    if (err == EAGAIN || err == EWOULDBLOCK) {
      // A non-blocking descriptor inherited from the parent: wait until it has data.
      if (net::WaitFirst({STDIN_FILENO, m.stopCh.fd()}, kForegroundCheckMs) == 1) return;
      continue;
    }
    if (err == EIO && inBackgroundOfTerminal()) continue;
    if (n == 0) return m.requestStop(StopReason::EndOfInput);
    if (n < 0) return m.requestStop(StopReason::InputFailed, err);
    if (matcher.feed(std::string_view(buf, static_cast<size_t>(n))))
      return m.requestStop(StopReason::StopTyped);
  }
}

}  // namespace tarnwick
