// The proxy handshakes' reply readers on any bytes: SOCKS5 (with or without credentials, to an
// IPv4, IPv6 or name target) and HTTP CONNECT. Whatever the pieces the bytes come in (whole,
// one at a time, as wanted() says, in sizes the input picks), the outcome is the same: the
// same step, bytes taken and error, and the same bytes sent up to a failure. A machine never
// takes more than it is given, nor more than wanted() while receiving, nor anything once
// finished; an HTTP reply header never passes its bound; an error's reason never holds the
// password, and escaped as a line writes it is one line without control characters.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "common/printable.h"
#include "net/proxy.h"

namespace {

using tarnwick::net::ProxyHandshake;
using Step = ProxyHandshake::Step;

struct Outcome {
  Step step;
  size_t taken;
  std::string sent;
  std::string reason;
  int kind;
};

// Drives the machine over `in`, handing it pieces of sizes from `sizes` (0: as wanted() says,
// or everything when `sizes` is empty), then ends the stream. `secret`: the URL has the
// password.
Outcome drive(ProxyHandshake& h, std::string_view in, std::string_view sizes, bool close,
              bool secret) {
  Outcome o{};
  size_t at = 0, turn = 0;
  for (;;) {
    Step s = h.step();
    if (s == Step::Send) {
      o.sent += h.output();
      h.sent(h.output().size());
      continue;
    }
    if (s != Step::Receive) break;
    if (at == in.size()) {
      if (close) h.closed();
      break;
    }
    const size_t wanted = h.wanted();
    FUZZ_CHECK(wanted >= 1);
    size_t n = in.size() - at;
    if (!sizes.empty()) {
      const size_t pick = static_cast<unsigned char>(sizes[turn++ % sizes.size()]);
      n = std::min(n, pick == 0 ? wanted : pick);
    }
    const size_t took = h.received(in.substr(at, n));
    FUZZ_CHECK(took <= n);
    FUZZ_CHECK(took >= 1);  // a receiving machine takes at least a byte
    // Bytes within wanted() are all the reply's, unless the machine failed on one of them.
    if (n <= wanted && h.step() != Step::Failed) FUZZ_CHECK(took == n);
    at += took;
  }
  o.step = h.step();
  o.taken = at;
  FUZZ_CHECK(h.received("x") == 0 || o.step == Step::Receive);
  if (o.step == Step::Failed) {
    o.reason = h.error().reason;
    o.kind = static_cast<int>(h.error().kind);
    FUZZ_CHECK(!o.reason.empty());
    // The reason is raw; the line that shows it escapes it.
    for (char c : tarnwick::EscapeText(o.reason))
      FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f);
    // Not even when the proxy echoes it back.
    if (secret) FUZZ_CHECK(o.reason.find("pa55word") == std::string::npos);
  }
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > 64 * 1024) return 0;
  static const char* const kURLs[] = {"socks5://h:1", "socks5h://user:pa55word@h:1", "http://h:1",
                                      "http://user:pa55word@h:1"};
  static const char* const kHosts[] = {"127.0.0.1", "2001:db8::1", "pool.example.org"};
  const auto proxy = tarnwick::net::ParseProxy(kURLs[data[0] % 4]);
  FUZZ_CHECK(proxy.ok());
  const bool close = data[0] & 4;
  const size_t nsizes = data[1] % 8;
  if (size < 2 + nsizes) return 0;
  std::string_view sizes(reinterpret_cast<const char*>(data + 2), nsizes);
  std::string_view in(reinterpret_cast<const char*>(data + 2 + nsizes), size - 2 - nsizes);
  const tarnwick::net::ProxyTarget target{kHosts[(data[0] >> 3) % 3], 3341};

  auto run = [&](std::string_view pieces) {
    auto h = tarnwick::net::StartProxyHandshake(proxy.value(), target);
    FUZZ_CHECK(h.ok());
    return drive(*h.value(), in, pieces, close, data[0] % 2 == 1);
  };
  const Outcome whole = run({});
  FUZZ_CHECK(whole.taken <= tarnwick::net::kMaxProxyReplyHeader + 1 ||
             data[0] % 4 < 2);  // SOCKS5 replies are short by their form
  for (std::string_view pieces :
       {std::string_view("\x01", 1), std::string_view("\x00", 1), sizes}) {
    if (pieces.empty()) continue;
    const Outcome o = run(pieces);
    FUZZ_CHECK(o.step == whole.step);
    FUZZ_CHECK(o.taken == whole.taken);
    // A failure drops the requests not sent yet, and a driver that hands over everything at
    // once has some of them queued when it fails: one sent is then a beginning of the other.
    if (o.step == Step::Done) FUZZ_CHECK(o.sent == whole.sent);
    FUZZ_CHECK(o.sent.starts_with(whole.sent) || whole.sent.starts_with(o.sent));
    FUZZ_CHECK(o.reason == whole.reason);
    FUZZ_CHECK(o.kind == whole.kind);
  }
  return 0;
}
