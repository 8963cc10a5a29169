#include "cmd/tarnwick/output.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <limits>
#include <string>
#include <thread>

#include "cmd/tarnwick/stats.h"
#include "json/json.h"

namespace tarnwick {
namespace {

using std::chrono::milliseconds;

// A non-blocking descriptor (as a parent may share one) that holds a page: the text goes out
// whole to a reader that takes it in small pieces; with a deadline and no reader, the write
// gives up there.
TEST(Output, WriteWholeWaitsForRoomOnANonBlockingDescriptor) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_NONBLOCK), 0);
  ::fcntl(p[1], F_SETPIPE_SZ, 4096);
  ::fcntl(p[0], F_SETFL, ::fcntl(p[0], F_GETFL) & ~O_NONBLOCK);
  std::string text(1 << 20, ' ');
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
  std::string got;
  std::thread reader([&] {
    char buf[512];
    ssize_t n;
    while (got.size() < text.size() && (n = ::read(p[0], buf, sizeof buf)) > 0)
      got.append(buf, static_cast<size_t>(n));
  });
  const bool whole = writeWhole(p[1], text);
  reader.join();
  const bool late = writeWhole(p[1], text, std::chrono::steady_clock::now() + milliseconds(50));
  ::close(p[0]);
  ::close(p[1]);
  EXPECT_TRUE(whole);
  EXPECT_TRUE(got == text) << got.size() << " of " << text.size() << " bytes, or others";
  EXPECT_FALSE(late);
}

TEST(Output, DurationText) {
  const std::pair<uint64_t, const char*> cases[] = {
      {0, "0s"},     {15, "15s"},      {59, "59s"},      {60, "1m0s"},
      {75, "1m15s"}, {3600, "1h0m0s"}, {3723, "1h2m3s"}, {90000, "25h0m0s"},
  };
  for (auto [secs, text] : cases) EXPECT_EQ(durationText(secs), text) << secs;
}

TEST(Output, StatusRecordKeysInOrder) {
  StatusValues v;
  v.accepted = 3;
  v.blocks = 0;
  v.connected = true;
  v.hashrate = 18518.0 / 15;
  v.rejected = 1;
  v.uptimeSec = 930;
  EXPECT_EQ(statusRecord(v).value_or(""),
            "{\"accepted\":3,\"blocks\":0,\"connected\":true,\"hashrate\":1234.5333333333333,"
            "\"rejected\":1,\"type\":\"status\",\"uptime_sec\":930}\n");
  v = StatusValues{};
  EXPECT_EQ(statusRecord(v).value_or(""),
            "{\"accepted\":0,\"blocks\":0,\"connected\":false,\"hashrate\":0,\"rejected\":0,"
            "\"type\":\"status\",\"uptime_sec\":0}\n");
  v.hashrate = std::numeric_limits<double>::infinity();
  EXPECT_FALSE(statusRecord(v));
}

TEST(Output, LogLineHasTimeStampAndRoundsTiesToEven) {
  std::tm t{};
  t.tm_year = 2024 - 1900;
  t.tm_mon = 2;
  t.tm_mday = 5;
  t.tm_hour = 7;
  t.tm_min = 8;
  t.tm_sec = 9;
  EXPECT_EQ(logLine(t, "%.0f %.0f %.0f %.0f", 0.5, 1.5, 2.5, 0.49999999999999994),
            "2024-03-05 07:08:09 0 2 2 0\n");
  std::string longArg(5000, 'x');
  EXPECT_EQ(logLine(t, "a %s b", longArg.c_str()), "2024-03-05 07:08:09 a " + longArg + " b\n");
}

TEST(Output, UptimeRoundsInTheLineAndTruncatesInTheRecord) {
  EXPECT_EQ(roundedSeconds(milliseconds(14500)), 15u);
  EXPECT_EQ(truncatedSeconds(milliseconds(14500)), 14);
  EXPECT_EQ(roundedSeconds(milliseconds(59600)), 60u);
  EXPECT_EQ(durationText(roundedSeconds(milliseconds(59600))), "1m0s");
  EXPECT_EQ(truncatedSeconds(milliseconds(59600)), 59);
  EXPECT_EQ(roundedSeconds(milliseconds(14499)), 14u);
  EXPECT_EQ(roundedSeconds(milliseconds(0)), 0u);
}

TEST(Stats, HashrateLineAndRecordOfAStep) {
  double rate = stepRate(1000, 0);
  EXPECT_EQ(hashrateMessage(rate, 1, 0, 0, 0, 15),
            "hashrate 67 H/s (67 per thread, 1 threads) | accepted 0 rejected 0 blocks 0 | up 15s");
  EXPECT_EQ(tarnwick::json::Writer().number(rate).str(), "66.66666666666667");
  // Per-thread rate is a float division, printed rounded half to even: 10 / 4 = 2.5 -> 2.
  EXPECT_EQ(
      hashrateMessage(stepRate(150, 0), 4, 3, 2, 1, 3723),
      "hashrate 10 H/s (2 per thread, 4 threads) | accepted 3 rejected 2 blocks 1 | up 1h2m3s");
  EXPECT_EQ(hashrateMessage(stepRate(500, 500), 2, 0, 0, 0, 0),
            "hashrate 0 H/s (0 per thread, 2 threads) | accepted 0 rejected 0 blocks 0 | up 0s");
  EXPECT_EQ(stepRate(5, UINT64_MAX - 9), 1.0);  // the difference is taken modulo 2^64
}

}  // namespace
}  // namespace tarnwick
