// The test pool's plumbing: event lines on standard output, small numbers on the command line,
// the verdict line of a share, and the reading limits every port shares.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "net/net.h"
#include "testpool/pool.h"

namespace tarnwick::testpool {

using Clock = net::Clock;

constexpr size_t kMaxLine = size_t{1} << 20;  // longest request line or HTTP head/body
constexpr size_t kReadBuffer = 65536;
// How long one reply or pushed job may take to go out before its connection is given up.
constexpr auto kWriteTimeout = std::chrono::seconds(10);

// The read deadline of a connection that has none: later than any run of the pool, and far
// enough from the clock's end that waits on it never overflow.
inline Clock::time_point noDeadline() { return Clock::now() + std::chrono::hours(24 * 365 * 10); }

// Prints one event line with one write, so that lines of different threads never mix.
void say(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// A decimal number of at most 9 digits within lo..hi, or nothing.
std::optional<int> parseInt(const std::string& s, int lo, int hi);

// The next line of a connection without its line feed and a carriage return before it, or
// nothing at the end of the stream, on an error, past `until` or past maxLine.
std::optional<std::string> nextLine(net::LineReader& reader, Clock::time_point until);

// Prints the event line of a share's verdict.
void logVerdict(const Verdict& v, std::string_view jobID, std::string_view nonce,
                const std::string& who);

}  // namespace tarnwick::testpool
