#include "cmd/tarnwick/output.h"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <thread>

#include "json/json.h"
#include "net/wait.h"

namespace tarnwick {

bool writeWhole(int fd, std::string_view text, std::optional<net::Clock::time_point> deadline) {
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    if (deadline) {
      net::Waited pf[1] = {{fd, POLLOUT}};
      if (net::WaitReady(pf, net::MsUntil(*deadline)) == 0)
        return false;  // the reader stopped reading
    }
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
      // Full, on a non-blocking descriptor: wait for room, as the write itself would on a
      // blocking one (with a deadline, the wait above does it).
      if (!deadline) {
        net::Waited pf[1] = {{fd, POLLOUT}};
        net::WaitReady(pf, -1);
      }
      continue;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

void Output::write(std::string_view text) {
  // The counter is raised before the flag is read, and close() sets the flag before it reads
  // the counter: either this write sees the flag, or close() waits for this write.
  inFlight_.fetch_add(1);
  if (!closed_.load()) {
    net::Waited p[3] = {{STDOUT_FILENO, POLLOUT}, {wakeFd_, POLLIN}, {signalFd_.load(), POLLIN}};
    int n = net::WaitReady(p, -1);
    // Standard output ready (writable, or in error), or the wait failed: write, as a plain
    // blocking write would, to the end of the line once it has begun. Otherwise a stop is due
    // while it is not writable: the line is dropped, so that the stop does not wait for the
    // reader.
    if (n < 0 || p[0].ready()) writeWhole(STDOUT_FILENO, text);
  }
  inFlight_.fetch_sub(1);
}

bool Output::close(Deadline deadline) {
  closed_.store(true);
  while (inFlight_.load() != 0) {
    if (net::Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

bool Output::writeFinal(std::string_view text, Deadline deadline) {
  return writeWhole(STDOUT_FILENO, text, deadline);
}

std::string durationText(uint64_t seconds) {
  if (seconds == 0) return "0s";
  uint64_t h = seconds / 3600, m = seconds / 60 % 60, s = seconds % 60;
  std::string out;
  if (h > 0) out += std::to_string(h) + "h";
  if (h > 0 || m > 0) out += std::to_string(m) + "m";
  out += std::to_string(s) + "s";
  return out;
}

std::optional<std::string> statusRecord(const StatusValues& v) {
  if (!std::isfinite(v.hashrate)) return std::nullopt;
  json::Writer w;
  w.beginObject()
      .key("accepted")
      .uint64(v.accepted)
      .key("blocks")
      .uint64(v.blocks)
      .key("connected")
      .boolean(v.connected)
      .key("hashrate")
      .number(v.hashrate)
      .key("rejected")
      .uint64(v.rejected)
      .key("type")
      .string("status")
      .key("uptime_sec")
      .int64(v.uptimeSec)
      .endObject();
  return w.take() + "\n";
}

std::string vlogLine(const std::tm& when, const char* fmt, va_list ap) {
  char stamp[96];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d ", when.tm_year + 1900,
                when.tm_mon + 1, when.tm_mday, when.tm_hour, when.tm_min, when.tm_sec);
  std::string out = stamp;
  va_list again;
  va_copy(again, ap);
  char small[512];
  int n = std::vsnprintf(small, sizeof small, fmt, ap);
  if (n < 0) {
    n = 0;
    small[0] = '\0';
  }
  if (static_cast<size_t>(n) < sizeof small) {
    out.append(small, static_cast<size_t>(n));
  } else {
    size_t base = out.size();
    out.resize(base + static_cast<size_t>(n) + 1);
    std::vsnprintf(out.data() + base, static_cast<size_t>(n) + 1, fmt, again);
    out.resize(base + static_cast<size_t>(n));
  }
  va_end(again);
  out += '\n';
  return out;
}

std::string logLine(const std::tm& when, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string line = vlogLine(when, fmt, ap);
  va_end(ap);
  return line;
}

uint64_t roundedSeconds(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns <= 0) return 0;
  return static_cast<uint64_t>(ns / 1000000000 + (ns % 1000000000 >= 500000000 ? 1 : 0));
}

int64_t truncatedSeconds(std::chrono::nanoseconds d) { return d.count() / 1000000000; }

}  // namespace tarnwick
