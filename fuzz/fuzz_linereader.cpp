// The line reader of the pool session on any byte stream, delivered through a real socket and
// read through a tiny buffer: every whole line comes out as sent (carriage returns kept), a
// partial last line is dropped, a line past the cap ends the reading with an error, and
// nothing blocks past its deadline.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "net/net.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > 8192) return 0;
  const size_t bufSize = 1 + data[0] % 16;
  const size_t maxLine = 1 + static_cast<size_t>(data[1]) * 4;
  std::string_view stream(reinterpret_cast<const char*>(data + 2), size - 2);

  // What must come out: the whole lines up to the first one past the cap.
  std::vector<std::string_view> want;
  bool tooLong = false;
  for (std::string_view rest = stream;;) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (line.size() > maxLine) {
      tooLong = true;
      break;
    }
    if (nl == std::string_view::npos) break;  // a partial last line is dropped
    want.push_back(line);
    rest = rest.substr(nl + 1);
  }

  int sv[2];
  FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv) == 0);
  FUZZ_CHECK(::send(sv[1], stream.data(), stream.size(), MSG_NOSIGNAL) ==
             static_cast<ssize_t>(stream.size()));
  ::shutdown(sv[1], SHUT_WR);

  tarnwick::net::Conn conn{tarnwick::net::UniqueFd(sv[0])};  // closes sv[0] when it goes
  tarnwick::net::LineReader reader(conn, bufSize, maxLine);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  size_t got = 0;
  for (;;) {
    auto line = reader.readLine(deadline);
    if (!line.ok()) {
      const std::string& msg = line.error().message();
      FUZZ_CHECK(got == want.size());
      FUZZ_CHECK(tooLong ? msg.find("longer than") != std::string::npos
                         : msg == "read: connection closed");
      break;
    }
    FUZZ_CHECK(got < want.size() && line.value() == want[got]);
    ++got;
  }
  ::close(sv[1]);
  return 0;
}
