// The line session's handling of received lines, without a socket: the input is cut into
// lines and fed to a line session's handleLine as the session would read them. No crash; a line
// moves the counters by at most one share; a status record is written for the login and for every
// counted reply and for nothing else; whatever the pool sends, every line the miner writes is
// a whole log line (time stamp, no control bytes) or a status record of exactly seven keys.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "cmd/tarnwick/miner.h"
#include "cmd/tarnwick/pool/line_session.h"
#include "json/json.h"
#include "support/json_dom.h"

namespace {

int outFd = -1;  // standard output, moved into memory

std::string takeOutput() {
  off_t n = ::lseek(outFd, 0, SEEK_END);
  std::string out(static_cast<size_t>(n), '\0');
  FUZZ_CHECK(::pread(outFd, out.data(), out.size(), 0) == n);
  FUZZ_CHECK(::ftruncate(outFd, 0) == 0);
  ::lseek(outFd, 0, SEEK_SET);
  return out;
}

bool isStamp(std::string_view l) {
  // YYYY-MM-DD HH:MM:SS and a blank
  static constexpr std::string_view kShape = "dddd-dd-dd dd:dd:dd ";
  if (l.size() < kShape.size()) return false;
  for (size_t i = 0; i < kShape.size(); ++i) {
    if (kShape[i] == 'd' ? (l[i] < '0' || l[i] > '9') : l[i] != kShape[i]) return false;
  }
  return true;
}

bool isStatus(std::string_view l) {
  static constexpr std::string_view kKeys[] = {"accepted", "blocks", "connected", "hashrate",
                                               "rejected", "type",   "uptime_sec"};
  auto doc = tarnwick::json::Parse(l);
  if (!doc || doc->root().kind() != tarnwick::json::Kind::Object) return false;
  size_t k = 0;
  for (const tarnwick::json::Member& m : doc->root().members()) {
    if (k >= 7 || m.key != kKeys[k]) return false;
    ++k;
  }
  return k == 7 && l.find(' ') == std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  outFd = ::memfd_create("stdout", 0);
  if (outFd < 0 || ::dup2(outFd, STDOUT_FILENO) < 0) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::unique_ptr<tarnwick::Miner> made = tarnwick::Miner::make().value();
  tarnwick::Miner& m = *made;
  takeOutput();

  const std::vector<tarnwick::Endpoint> pools{
      {"127.0.0.1:3341", "127.0.0.1:3341", "127.0.0.1", "3341", false}};
  tarnwick::LineSession session(m, pools, 0, {}, "1S01u\n", "w\x1b");
  uint64_t expectStatus = 0;
  int lines = 0;
  while (!in.empty() && lines++ < 64) {
    size_t nl = in.find('\n');
    std::string_view line = in.substr(0, nl);
    in = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);

    const bool wasLoggedIn = session.loggedIn();
    const uint64_t a0 = m.accepted.load(), r0 = m.rejected.load(), b0 = m.blocks.load();
    const uint32_t c0 = m.connected.load();
    auto outcome = session.handleLine(line);
    const bool loggedIn = session.loggedIn();
    const uint64_t da = m.accepted.load() - a0, dr = m.rejected.load() - r0,
                   db = m.blocks.load() - b0;
    FUZZ_CHECK(da + dr <= 1 && db <= da);
    if (outcome == tarnwick::LineOutcome::LoginRefused) {
      FUZZ_CHECK(!wasLoggedIn && !loggedIn && da + dr == 0);
      break;  // the process ends here
    }
    if (wasLoggedIn) {
      FUZZ_CHECK(loggedIn && m.connected.load() == c0);
    } else {
      FUZZ_CHECK(da + dr == 0);  // before the login reply nothing is counted
      if (loggedIn) {
        FUZZ_CHECK(m.connected.load() == 1);
        ++expectStatus;
      }
    }
    expectStatus += da + dr;
  }

  std::string out = takeOutput();
  uint64_t statuses = 0;
  std::string_view rest = out;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    FUZZ_CHECK(nl != std::string_view::npos);  // every write ends its line
    std::string_view l = rest.substr(0, nl);
    rest = rest.substr(nl + 1);
    for (char c : l) FUZZ_CHECK(static_cast<uint8_t>(c) >= 0x20);
    if (isStatus(l)) {
      ++statuses;
    } else {
      FUZZ_CHECK(isStamp(l));
    }
  }
  FUZZ_CHECK(statuses == expectStatus);
  return 0;
}
