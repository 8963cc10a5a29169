// Text forms of the miner's output (log lines, status records, durations and floats) and the
// one writer of standard output. logf and emitStatus themselves are in miner.h.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick {

// Writes all of the text to descriptor fd: in one write(2) where it takes it, repeating for
// what a partial write left over. Whenever the descriptor is full it waits for room, as a
// blocking write would, also on a non-blocking descriptor (a parent may share one), so that a
// line always goes out whole. With a deadline it waits only until then, also before its first
// byte. Tells whether all of it was written; errors end the write (nobody is left to tell).
bool writeWhole(int fd, std::string_view text,
                std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

// The one owner of standard output. Every line of every thread goes through write(), whole, in
// one write(2). Once close() has begun the exit, the other threads' lines are dropped, so that
// nothing follows the exit path's last record; and no wait for a reader that stopped reading can
// hold a stop or the exit for ever.
class Output {
 public:
  using Deadline = std::chrono::steady_clock::time_point;

  // `wakeFd`: a descriptor that becomes readable, and stays so, once a stop is requested.
  explicit Output(int wakeFd) : wakeFd_(wakeFd) {}
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  // A second descriptor whose readability means the same (the main thread's signal queue).
  void setSignalFd(int fd) { signalFd_.store(fd); }

  // Writes one line or record. Waits for standard output to take it; a line still waiting when
  // a stop is requested (or a stop signal is queued) is dropped. Dropped after close().
  void write(std::string_view text);

  // Begins the exit: from now on write() drops every line. Waits until `deadline` for writes
  // already under way to end; tells whether they did (else standard output is stalled).
  bool close(Deadline deadline);

  // Writes text for the exit path, after close(): waits for standard output only until
  // `deadline`, then gives up. Tells whether all of it was written.
  bool writeFinal(std::string_view text, Deadline deadline);

 private:
  const int wakeFd_;
  std::atomic<int> signalFd_{-1};
  std::atomic<bool> closed_{false};
  std::atomic<int> inFlight_{0};
};

// A whole number of seconds as hours, minutes and seconds: 0s, 15s, 1m15s, 1h0m0s, 25h0m0s.
std::string durationText(uint64_t seconds);

// The values of one status record.
struct StatusValues {
  uint64_t accepted = 0;
  uint64_t blocks = 0;
  bool connected = false;
  double hashrate = 0;
  uint64_t rejected = 0;
  int64_t uptimeSec = 0;
};

// The status record for these values with its line feed; nothing when it cannot be encoded (a
// hash rate that is NaN or infinite has no JSON form).
std::optional<std::string> statusRecord(const StatusValues& v);

// One log line: the time stamp "YYYY-MM-DD HH:MM:SS", a blank, the formatted message and a
// line feed.
std::string logLine(const std::tm& when, const char* fmt, ...)
    __attribute__((format(printf, 2, 3)));
std::string vlogLine(const std::tm& when, const char* fmt, va_list ap);

// Uptime as the statistics line shows it (nearest second, a half rounds up) and as the status
// record shows it (the fraction dropped).
uint64_t roundedSeconds(std::chrono::nanoseconds d);
int64_t truncatedSeconds(std::chrono::nanoseconds d);

}  // namespace tarnwick
