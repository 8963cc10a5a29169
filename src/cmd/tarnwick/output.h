// Text forms of the miner's output: log lines, status records, durations and floats, and the
// single-write output to standard output. logf and emitStatus themselves are in state.h.
#pragma once

#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick {

// Writes the text to standard output in one write(2), repeating only for what a partial write
// left over; errors are ignored.
void writeOut(std::string_view text);

// The text as escapeText (printable.h) writes it, so that a pool-supplied text keeps a log line
// on one line and cannot pass for other text: graphic characters and the space as they are,
// the backslash doubled, everything else as \n, \r, \t, \xNN, \uXXXX or \UXXXXXXXX.
std::string escapeControls(std::string_view text);

// A whole number of seconds as hours, minutes and seconds: 0s, 15s, 1m15s, 1h0m0s, 25h0m0s.
std::string durationText(uint64_t seconds);

// The shortest decimal text that reads back as the same double: plain digits for whole values
// and ordinary magnitudes (0, 1, 66.66666666666667), exponent form from 1e21 up and below 1e-6
// (1e+21, 5e-7). Nothing for NaN and the infinities, which have no JSON form.
std::optional<std::string> formatFloat(double v);

// The values of one status record.
struct StatusValues {
  uint64_t accepted = 0;
  uint64_t blocks = 0;
  bool connected = false;
  double hashrate = 0;
  uint64_t rejected = 0;
  int64_t uptimeSec = 0;
};

// The status record for these values with its line feed; nothing when it cannot be encoded.
std::optional<std::string> statusRecord(const StatusValues& v);

// One log line: the time stamp "YYYY-MM-DD HH:MM:SS", a blank, the formatted message and a
// line feed.
std::string logLine(const std::tm& when, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
std::string vlogLine(const std::tm& when, const char* fmt, va_list ap);

// Stores and reads the last measured hash rate (under rateMu).
void setRate(double rate);
double currentRate();

// Uptime as the statistics line shows it (nearest second, a half rounds up) and as the status
// record shows it (the fraction dropped).
uint64_t roundedSeconds(std::chrono::nanoseconds d);
int64_t truncatedSeconds(std::chrono::nanoseconds d);

}  // namespace tarnwick
