#include "net/proxy.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "net/wait.h"

namespace tarnwick::net {
namespace {

using namespace std::string_literals;
using Step = ProxyHandshake::Step;

// ---- The URL ----

struct URLCase {
  std::string text;
  ProxyKind kind;
  std::string host;
  uint16_t port;
  std::string user, password;  // both empty: no credentials
  std::string display;
};

TEST(ParseProxy, ReadsEachFormAndDecodesTheCredentials) {
  const URLCase cases[] = {
      {"socks5://127.0.0.1:1080", ProxyKind::Socks5, "127.0.0.1", 1080, "", "",
       "socks5://127.0.0.1:1080"},
      {"socks5h://tor.local:9050/", ProxyKind::Socks5h, "tor.local", 9050, "", "",
       "socks5h://tor.local:9050"},
      {"HTTP://proxy.example.org:3128", ProxyKind::HTTP, "proxy.example.org", 3128, "", "",
       "http://proxy.example.org:3128"},
      {"SOCKS5H://[::1]:1080", ProxyKind::Socks5h, "::1", 1080, "", "", "socks5h://[::1]:1080"},
      {"http://u:p@[2001:db8::7]:8080", ProxyKind::HTTP, "2001:db8::7", 8080, "u", "p",
       "http://[2001:db8::7]:8080"},
      // Percent-decoding, the same for both kinds: %40 "@", %3A ":", %25 "%", %2F "/", a byte
      // beyond ASCII; a bare "@" or ":" in the password still reads (the last "@" ends it).
      {"socks5://al%40ice:p%3Aa%25s%2Fs%C3%A9@h:1", ProxyKind::Socks5, "h", 1, "al@ice",
       "p:a%s/s\xC3\xA9", "socks5://h:1"},
      {"http://al%40ice:p%3Aa%25s%2Fs%C3%A9@h:1", ProxyKind::HTTP, "h", 1, "al@ice",
       "p:a%s/s\xC3\xA9", "http://h:1"},
      {"http://bob:p@ss:word@h:65535", ProxyKind::HTTP, "h", 65535, "bob", "p@ss:word",
       "http://h:65535"},
      {"http://bob:@h:1", ProxyKind::HTTP, "h", 1, "bob", "", "http://h:1"},
      {"socks5://u%3Av:pw@h_1.x-y:01080", ProxyKind::Socks5, "h_1.x-y", 1080, "u:v", "pw",
       "socks5://h_1.x-y:1080"},
  };
  for (const URLCase& c : cases) {
    SCOPED_TRACE(c.text);
    auto p = ParseProxy(c.text);
    ASSERT_TRUE(p.ok()) << p.error().message();
    EXPECT_EQ(p.value().kind(), c.kind);
    EXPECT_EQ(p.value().host(), c.host);
    EXPECT_EQ(p.value().port(), c.port);
    EXPECT_EQ(p.value().display(), c.display);
    EXPECT_EQ(p.value().address(), c.display.substr(c.display.find("://") + 3));
    EXPECT_EQ(p.value().resolvesNames(), c.kind != ProxyKind::Socks5);
    const ProxyCredentials* cr = p.value().credentials();
    ASSERT_EQ(cr != nullptr, !c.user.empty());
    if (cr) {
      EXPECT_EQ(cr->user.reveal(), c.user);
      EXPECT_EQ(cr->password.reveal(), c.password);
    }
  }
}

TEST(ParseProxy, RefusesMalformedValuesWithAReasonThatHoldsNoCredentials) {
  const std::string longName(256, 'u');
  const std::pair<std::string, std::string> cases[] = {
      {"127.0.0.1:1080", "expected socks5://, socks5h:// or http:// and [USER:PASS@]HOST:PORT"},
      {"u:s3cret@127.0.0.1:1080",
       "expected socks5://, socks5h:// or http:// and [USER:PASS@]HOST:PORT"},
      {"socks4://h:1", "SOCKS4 is not supported: use socks5:// or socks5h://"},
      {"https://h:1", "TLS to the proxy (https://) is not supported: use http://"},
      {"ftp://h:1", "the scheme \"ftp\" is not supported: use socks5://, socks5h:// or http://"},
      {"socks5://h", "expected HOST:PORT (the port is needed)"},
      {"socks5://h:", "the port is a number from 1 to 65535"},
      {"socks5://h:0", "the port is a number from 1 to 65535"},
      {"socks5://h:65536", "the port is a number from 1 to 65535"},
      {"socks5://h:99999999999999999999", "the port is a number from 1 to 65535"},
      {"socks5://h:1x", "the port is a number from 1 to 65535"},
      {"socks5://h:1/path", "expected nothing after the port"},
      {"socks5://h:1?x", "expected nothing after the port"},
      {"socks5://:1", "the host is empty"},
      {"socks5://::1:1080", "write an IPv6 address in brackets, as in [::1]:1080"},
      {"socks5://[::1:1080", "an IPv6 address in brackets lacks its ]"},
      {"socks5://[::1]", "expected HOST:PORT (the port is needed)"},
      {"socks5://[pool]:1", "the host in brackets is not an IPv6 address: \"pool\""},
      {"socks5://ho st:1", "the host \"ho st\" is not a host name or address"},
      {"socks5://h%41:1", "the host \"h%41\" is not a host name or address"},
      {"socks5://s3cret@h:1", "expected USER:PASS@ before the host"},
      {"socks5://u:s3cret%zz@h:1",
       "a % in the user name or password begins an escape of two hex digits (%25 for %)"},
      {"http://u:s3cret%4@h:1",
       "a % in the user name or password begins an escape of two hex digits (%25 for %)"},
      {"http://u%:s3cret@h:1",
       "a % in the user name or password begins an escape of two hex digits (%25 for %)"},
      {"http://u:s3cret%00@h:1", "the user name or password holds a NUL byte (%00)"},
      {"http://:s3cret@h:1", "the user name is empty"},
      {"socks5h://u:@h:1", "a SOCKS5 user name and password are 1 to 255 bytes each"},
      {"socks5://" + longName + ":s3cret@h:1",
       "a SOCKS5 user name and password are 1 to 255 bytes each"},
      {"socks5://u:" + longName + "@h:1",
       "a SOCKS5 user name and password are 1 to 255 bytes each"},
      {"http://u%3Av:s3cret@h:1", "an HTTP proxy's user name cannot hold a colon (%3A)"},
  };
  for (const auto& [text, why] : cases) {
    SCOPED_TRACE(text);
    auto p = ParseProxy(text);
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error().message(), why);
    EXPECT_EQ(WithoutCredentials(text).find("s3cret"), std::string::npos);
  }
  // An HTTP user name and password may be longer: Basic authentication has no such bound.
  EXPECT_TRUE(ParseProxy("http://" + longName + ":" + longName + "@h:1").ok());
}

TEST(ParseProxy, WithoutCredentialsHidesWhatPrecedesTheHost) {
  const std::pair<std::string, std::string> cases[] = {
      {"socks5://u:p@h:1", "socks5://***@h:1"},
      {"socks5://u:p@ss@h:x", "socks5://***@h:x"},
      {"u:p@h:1", "***@h:1"},
      {"socks5://h:1", "socks5://h:1"},
      {"weird@scheme://h:1", "weird@scheme://h:1"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(WithoutCredentials(text), want) << text;
}

TEST(ParseProxy, ErrorLinesNameTheProxyAndTheTargetRaw) {
  Proxy p = ParseProxy("socks5://alice:s3cret@127.0.0.1:1080").value();
  EXPECT_EQ(ProxyErrorLine(p, "pool.example.org:3341",
                           {ProxyFailure::Authentication, "authentication failed"}),
            "proxy 127.0.0.1:1080: authentication failed");
  EXPECT_EQ(
      ProxyErrorLine(p, "pool.example.org:3341", {ProxyFailure::RefusedTarget, "host unreachable"}),
      "proxy 127.0.0.1:1080 refused the connection to pool.example.org:3341: host "
      "unreachable");
  EXPECT_EQ(ProxyErrorLine(p, "po\nol:1", {ProxyFailure::RefusedTarget, "connection refused"}),
            "proxy 127.0.0.1:1080 refused the connection to po\nol:1: connection refused");
  EXPECT_EQ(ParseProxy("http://a:b@[::1]:3128").value().address(), "[::1]:3128");
}

// ---- The handshakes ----

// How a driver hands the proxy's bytes over: each reply whole, one byte at a time, wanted()
// bytes at a time (a driver that does not peek), or everything at once before the machine has
// sent its later requests.
enum class Feed { Whole, ByteAtATime, Wanted, AllAtOnce };
const Feed kFeeds[] = {Feed::Whole, Feed::ByteAtATime, Feed::Wanted, Feed::AllAtOnce};

struct Outcome {
  std::vector<std::string> sent;  // each output as the machine queued it
  size_t taken = 0;               // bytes of the replies the machine took
  Step end = Step::Receive;
  ProxyError error{};
};

// Drives `h` against the proxy's `replies` (one per request), then ends the stream when
// `close`. What the machine sends is kept request by request.
Outcome drive(ProxyHandshake& h, const std::vector<std::string>& replies, Feed feed, bool close) {
  Outcome r;
  std::string pending;  // bytes of the proxy not yet handed over
  size_t next = 0;
  if (feed == Feed::AllAtOnce)
    for (const std::string& s : replies) pending += s;
  for (int guard = 0; guard < 100000; ++guard) {
    Step s = h.step();
    if (s == Step::Send) {
      r.sent.emplace_back(h.output());
      h.sent(h.output().size());
      if (feed != Feed::AllAtOnce && next < replies.size()) pending += replies[next++];
      continue;
    }
    if (s != Step::Receive) break;
    if (pending.empty()) {
      if (close) h.closed();
      break;
    }
    size_t n = feed == Feed::ByteAtATime ? 1
               : feed == Feed::Wanted    ? std::min(h.wanted(), pending.size())
                                         : pending.size();
    EXPECT_GE(h.wanted(), 1u);
    size_t took = h.received(std::string_view(pending).substr(0, n));
    EXPECT_LE(took, n);
    // Bytes read as wanted() says are all the reply's: a driver that reads so takes no byte
    // of the tunnel.
    if (feed == Feed::Wanted && h.step() != Step::Failed) {
      EXPECT_EQ(took, n);
    }
    r.taken += took;
    pending.erase(0, took);
  }
  r.end = h.step();
  if (r.end == Step::Failed) r.error = h.error();
  // A finished machine takes nothing more.
  EXPECT_EQ(h.received("x"), 0u);
  return r;
}

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& p : parts) out += p;
  return out;
}

std::unique_ptr<ProxyHandshake> start(const std::string& url, const std::string& host,
                                      uint16_t port) {
  auto p = ParseProxy(url);
  EXPECT_TRUE(p.ok()) << p.error().message();
  auto h = StartProxyHandshake(p.value(), {host, port});
  EXPECT_TRUE(h.ok()) << h.error().message();
  return std::move(h).value();
}

struct SuccessCase {
  const char* what;
  std::string url, host;
  uint16_t port;
  std::vector<std::string> sent, replies;
};

// Each request byte for byte, a reply's bound address of each type skipped whole, and the bytes
// after the last reply (the pool's, sent early) left to the tunnel.
TEST(ProxyHandshake, CompletesEachFormAndLeavesTheTunnelsBytes) {
  const std::string tail = "{\"pool\":1}\n";
  const SuccessCase cases[] = {
      {"socks5, IPv4, no credentials",
       "socks5://127.0.0.1:1080",
       "127.0.0.1",
       3341,
       {"\x05\x01\x00"s, "\x05\x01\x00\x01\x7f\x00\x00\x01\x0d\x0d"s},
       {"\x05\x00"s, "\x05\x00\x00\x01\x0a\x00\x00\x02\x12\x34"s}},
      {"socks5, IPv6, bound IPv6",
       "socks5://h:1",
       "2001:db8::1",
       443,
       {"\x05\x01\x00"s,
        "\x05\x01\x00\x04\x20\x01\x0d\xb8\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x01\x01\xbb"s},
       {"\x05\x00"s, "\x05\x00\x00\x04"s + std::string(16, '\x01') + "\x00\x50"s}},
      {"socks5h, credentials, name, bound name",
       "socks5h://alice:s%3Acret@h:1",
       "pool.example.org",
       3341,
       {"\x05\x02\x00\x02"s,
        "\x01\x05"
        "alice"
        "\x06"
        "s:cret"s,
        "\x05\x01\x00\x03\x10pool.example.org\x0d\x0d"s},
       {"\x05\x02"s, "\x01\x00"s,
        "\x05\x00\x00\x03\x03"
        "abc"
        "\x00\x01"s}},
      {"socks5h, credentials the proxy does not ask for",
       "socks5h://alice:pw@h:1",
       "p",
       1,
       {"\x05\x02\x00\x02"s, "\x05\x01\x00\x03\x01p\x00\x01"s},
       {"\x05\x00"s, "\x05\x00\x00\x03\x00\x00\x00"s}},
      {"http, Basic",
       "http://use:p%40ss@h:1",
       "pool.example.org",
       3341,
       {"CONNECT pool.example.org:3341 HTTP/1.1\r\nHost: pool.example.org:3341\r\n"
        "Proxy-Authorization: Basic dXNlOnBAc3M=\r\n\r\n"},
       {"HTTP/1.1 200 Connection established\r\nVia: x\r\n\r\n"}},
      {"http, RFC 7617's example, IPv6 target",
       "http://Aladdin:open%20sesame@h:1",
       "::1",
       3341,
       {"CONNECT [::1]:3341 HTTP/1.1\r\nHost: [::1]:3341\r\n"
        "Proxy-Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n\r\n"},
       {"HTTP/1.0 200\n\n"}},
      {"http, interim replies, bare line feeds",
       "http://h:1",
       "p",
       1,
       {"CONNECT p:1 HTTP/1.1\r\nHost: p:1\r\n\r\n"},
       {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 102 Processing\n\nHTTP/1.1 204 \r\nA: b\n\r\n"}},
  };
  for (const SuccessCase& c : cases) {
    for (Feed feed : kFeeds) {
      SCOPED_TRACE(std::string(c.what) + ", feed " + std::to_string(static_cast<int>(feed)));
      auto h = start(c.url, c.host, c.port);
      std::vector<std::string> replies = c.replies;
      replies.back() += tail;
      Outcome r = drive(*h, replies, feed, false);
      ASSERT_EQ(r.end, Step::Done) << r.error.reason;
      // Given every reply at once, the machine queues its next request before the last went.
      if (feed == Feed::AllAtOnce)
        EXPECT_EQ(join(r.sent), join(c.sent));
      else
        EXPECT_EQ(r.sent, c.sent);
      size_t total = 0;
      for (const std::string& s : c.replies) total += s.size();
      EXPECT_EQ(r.taken, total);
    }
  }
}

struct RefusalCase {
  const char* url;
  std::vector<std::string> replies;
  ProxyFailure kind;
  std::string reason;
  bool close = true;  // the proxy ends the stream after its bytes
};

// The hostile proxies: each way a reply can refuse or break, with its kind and its words, the
// same whatever the pieces the bytes come in. No reason holds the password.
TEST(ProxyHandshake, RefusesEachHostileReplyWithItsReason) {
  const char* plain = "socks5://h:1";
  const char* creds = "socks5h://alice:s3cret@h:1";
  const std::string ok = "\x05\x00"s;
  // Endless interim replies count toward the bound.
  std::string interims;
  while (interims.size() <= kMaxProxyReplyHeader) interims += "HTTP/1.1 100 Continue\r\n\r\n";
  std::vector<RefusalCase> cases = {
      {plain,
       {"\x05\x02"s},
       ProxyFailure::Protocol,
       "chose the authentication method 2, which was not offered"},
      {creds,
       {"\x05\x01"s},
       ProxyFailure::Protocol,
       "chose the authentication method 1, which was not offered"},
      {plain,
       {"\x05\xff"s},
       ProxyFailure::Authentication,
       "authentication required, and -proxy has no user name and password"},
      {creds,
       {"\x05\xff"s},
       ProxyFailure::Authentication,
       "accepts none of the authentication methods offered (none, user name and password)"},
      {creds, {"\x05\x02"s, "\x01\x01"s}, ProxyFailure::Authentication, "authentication failed"},
      {creds,
       {"\x05\x02"s, "\x05\x00"s},
       ProxyFailure::Protocol,
       "its reply to the user name and password is not RFC 1929's (version 5)"},
      {plain,
       {"\x04\x00"s},
       ProxyFailure::Protocol,
       "not a SOCKS5 proxy (its reply begins \"\x04\")"},
      {plain,
       {"HTTP/1.0 400 Bad Request\r\n\r\n"},
       ProxyFailure::Protocol,
       "not a SOCKS5 proxy (it answers in HTTP: use http://)"},
      {plain, {}, ProxyFailure::Protocol, "closed the connection without a reply to the greeting"},
      {plain,
       {"\x05"s},
       ProxyFailure::Protocol,
       "closed the connection in the middle of its reply to the greeting"},
      {creds,
       {"\x05\x02"s, "\x01"s},
       ProxyFailure::Protocol,
       "closed the connection in the middle of its reply to the user name and password"},
      {plain,
       {ok},
       ProxyFailure::Protocol,
       "closed the connection without a reply to the connection request"},
      {plain,
       {ok, "\x05\x00\x00\x01\x7f\x00"s},
       ProxyFailure::Protocol,
       "closed the connection in the middle of its reply to the connection request"},
      {plain,
       {ok,
        "\x05\x00\x00\x03\x05"
        "ab"s},
       ProxyFailure::Protocol,
       "closed the connection in the middle of its reply to the connection request"},
      {plain,
       {ok, "\x04\x00\x00\x01"s},
       ProxyFailure::Protocol,
       "its reply to the connection request is not SOCKS5's (version 4)"},
      {plain,
       {ok, "\x05\x00\x00\x02\x00\x00\x00\x00\x00\x00"s},
       ProxyFailure::Protocol,
       "its reply has the unknown address type 2"},
      {plain,
       {ok, "\x05\x00\x00\xff"s},
       ProxyFailure::Protocol,
       "its reply has the unknown address type 255"},
      {plain, {ok, "\x05\x09"s}, ProxyFailure::RefusedTarget, "unknown reply code 9"},
      // HTTP CONNECT.
      {"http://alice:s3cret@h:1",
       {"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n"},
       ProxyFailure::Authentication,
       "authentication failed"},
      {"http://alice:s3cret@h:1",
       {"HTTP/1.1 401 Unauthorized\r\n"},
       ProxyFailure::Authentication,
       "authentication failed",
       false},
      {"http://h:1",
       {"HTTP/1.0 403 Access violation\r\n\r\n"},
       ProxyFailure::RefusedTarget,
       "403 Access violation"},
      {"http://h:1",
       {"HTTP/1.0 500 Unable to connect\r\n\r\n"},
       ProxyFailure::RefusedTarget,
       "500 Unable to connect"},
      {"http://h:1", {"HTTP/1.1 403 \r\n\r\n"}, ProxyFailure::RefusedTarget, "403 Forbidden"},
      {"http://h:1", {"HTTP/1.1 502\r\n\r\n"}, ProxyFailure::RefusedTarget, "502 Bad Gateway"},
      {"http://h:1",
       {"HTTP/1.1 418 I'm\ta teapot\r\n"},
       ProxyFailure::RefusedTarget,
       "418 I'm\ta teapot"},
      {"http://h:1", {"HTTP/1.1 302\r\nLocation: x\r\n\r\n"}, ProxyFailure::RefusedTarget, "302"},
      // A proxy that echoes the password gets it written as ***.
      {"http://alice:s3cret@h:1",
       {"HTTP/1.1 403 no s3cret for you\r\n\r\n"},
       ProxyFailure::RefusedTarget,
       "403 no *** for you"},
      {"http://alice:s3cret@h:1",
       {"HTTP/1.1 s3cret\r\n\r\n"},
       ProxyFailure::Protocol,
       "its reply's status line is not HTTP's: \"HTTP/1.1 ***\""},
      {"http://h:1",
       {"HTTP/1.1 200 OK\r\nX: " + std::string(1 << 20, 'a')},
       ProxyFailure::Protocol,
       "its reply header is longer than 16384 bytes",
       false},
      {"http://h:1",
       {interims},
       ProxyFailure::Protocol,
       "its reply header is longer than 16384 bytes",
       false},
      {"http://h:1",
       {"\x05\x00"s},
       ProxyFailure::Protocol,
       "not an HTTP proxy (its reply begins \"\x05\")"},
      {"http://h:1",
       {"HTTP/1.1 20x OK\r\n\r\n"},
       ProxyFailure::Protocol,
       "its reply's status line is not HTTP's: \"HTTP/1.1 20x OK\""},
      {"http://h:1",
       {"HTTP/1.1 2000\r\n\r\n"},
       ProxyFailure::Protocol,
       "its reply's status line is not HTTP's: \"HTTP/1.1 2000\""},
      {"http://h:1",
       {},
       ProxyFailure::Protocol,
       "closed the connection without a reply to CONNECT"},
      {"http://h:1",
       {"HTTP/1.1 200 OK\r\nVia: x\r\n"},
       ProxyFailure::Protocol,
       "closed the connection in the middle of its reply"},
  };
  // Reply codes 1 to 8 in their words.
  const char* words[] = {"general SOCKS server failure", "connection not allowed by ruleset",
                         "network unreachable",          "host unreachable",
                         "connection refused",           "TTL expired",
                         "command not supported",        "address type not supported"};
  for (int code = 1; code <= 8; ++code)
    cases.push_back({creds,
                     {"\x05\x02"s, "\x01\x00"s,
                      "\x05"s + static_cast<char>(code) + "\x00\x01\x00\x00\x00\x00\x00\x00"s},
                     ProxyFailure::RefusedTarget,
                     words[code - 1]});
  for (const RefusalCase& c : cases) {
    for (Feed feed : kFeeds) {
      SCOPED_TRACE(std::string(c.url) + " -> " + c.reason + ", feed " +
                   std::to_string(static_cast<int>(feed)));
      auto h = start(c.url, "pool.example.org", 3341);
      Outcome r = drive(*h, c.replies, feed, c.close);
      ASSERT_EQ(r.end, Step::Failed);
      EXPECT_EQ(r.error.kind, c.kind);
      EXPECT_EQ(r.error.reason, c.reason);
      EXPECT_EQ(r.error.reason.find("s3cret"), std::string::npos);
      EXPECT_TRUE(h->output().empty());
      EXPECT_LE(r.taken, kMaxProxyReplyHeader + 1);  // the byte past the bound is the last
    }
  }
}

TEST(ProxyHandshake, RefusesATargetItCannotSend) {
  for (const char* url : {"socks5h://h:1", "http://h:1"}) {
    Proxy p = ParseProxy(url).value();
    for (const std::string& host :
         {std::string(256, 'a'), "a b"s, "pool\r\nX-Injected: 1"s, ""s, "[::1]"s}) {
      SCOPED_TRACE(std::string(url) + " " + host);
      auto h = StartProxyHandshake(p, {host, 3341});
      ASSERT_FALSE(h.ok());
      EXPECT_EQ(h.error().message(), "the pool's host \"" + host +
                                         "\" cannot be sent to a proxy: a name is 1 to 255 "
                                         "letters, digits, \".\", \"-\" or \"_\"");
    }
    EXPECT_FALSE(StartProxyHandshake(p, {"pool", 0}).ok());
    EXPECT_TRUE(StartProxyHandshake(p, {std::string(255, 'a'), 1}).ok());
  }
}

// ---- The dial ----

// A proxy on 127.0.0.1 for one connection: once `first` bytes of requests came, it answers
// with `reply` in one write, reads on until `all` bytes came (then `heard` is closed), and keeps
// the connection until the test ends.
struct ScriptedProxy {
  std::unique_ptr<Listener> listener = ListenTCP("127.0.0.1", 0, true).value();
  std::string received;  // the test reads it once `heard` is closed
  std::thread thread;
  Event heard = Event::make().value();
  Event done = Event::make().value();

  void play(size_t first, std::string reply, size_t all) {
    thread = std::thread([this, first, reply, all] {
      auto c = listener->accept(done.fd());
      if (!c.ok()) return;
      char buf[256];
      bool answered = false;
      while (received.size() < all) {
        auto n = c.value()->readSome(buf, sizeof buf, Clock::time_point::max(), done.fd());
        if (!n.ok() || n.value() == 0) return;
        received.append(buf, n.value());
        if (!answered && received.size() >= first) {
          answered = true;
          (void)c.value()->writeAll(reply, Clock::now() + std::chrono::seconds(30), nullptr);
        }
      }
      heard.close();
      done.waitFor(-1);
    });
  }
  std::string url(const std::string& scheme) const {
    return scheme + "://127.0.0.1:" + std::to_string(listener->port());
  }
  ~ScriptedProxy() {
    done.close();
    if (thread.joinable()) thread.join();
  }
};

// The pool's first bytes, sent by the proxy with its replies in one write, are the tunnel's:
// the dial reads none of them. socks5 sends the address it resolved, socks5h and http the name.
TEST(DialViaProxy, LeavesThePoolsFirstBytesToTheTunnel) {
  const std::string socksReply = "\x05\x00\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00"s;
  const std::string greeting = "\x05\x01\x00\x05\x01\x00"s;
  const struct {
    std::string scheme, request, reply;
  } cases[] = {
      // "localhost" as 127.0.0.1 or ::1, whichever the resolver gives first.
      {"socks5", greeting + "\x01\x7f\x00\x00\x01\x0d\x0d"s, socksReply},
      {"socks5h", greeting + "\x03\x09localhost\x0d\x0d"s, socksReply},
      {"http", "CONNECT localhost:3341 HTTP/1.1\r\nHost: localhost:3341\r\n\r\n",
       "HTTP/1.1 200 Connection established\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scheme);
    ScriptedProxy p;
    const bool socks = c.scheme != "http";
    p.play(socks ? 3 : c.request.size(), c.reply + "{\"id\":1}\n", c.request.size());
    Proxy proxy = ParseProxy(p.url(c.scheme)).value();
    auto conn = DialViaProxy(proxy, "localhost:3341", std::chrono::seconds(30), -1);
    ASSERT_TRUE(conn.ok()) << conn.error().message();
    LineReader reader(*conn.value(), 64, 1024);
    auto line = reader.readLine(Clock::now() + std::chrono::seconds(30));
    ASSERT_TRUE(line.ok()) << line.error().message();
    EXPECT_EQ(line.value(), "{\"id\":1}");
    ASSERT_TRUE(p.heard.waitFor(30000));
    if (c.scheme == "socks5" && p.received.size() > 6 && p.received[6] == '\x04') {
      EXPECT_EQ(p.received, greeting + "\x04"s + std::string(15, '\0') + "\x01\x0d\x0d"s);
    } else {
      EXPECT_EQ(p.received, c.request);
    }
  }
}

// A proxy that takes the connection and never answers: the dial ends at its deadline, or at
// once when the stop descriptor is readable; each way says so of the proxy. A refusal is the
// machine's reason, named after the proxy and the target.
TEST(DialViaProxy, EndsAtTheDeadlineTheStopOrTheRefusal) {
  {
    ScriptedProxy p;
    p.play(1000, "", 1000);
    Proxy proxy = ParseProxy(p.url("socks5h")).value();
    auto r = DialViaProxy(proxy, "pool:1", std::chrono::milliseconds(300), -1);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "proxy 127.0.0.1:" + std::to_string(p.listener->port()) +
                                       ": handshake timed out after 300ms");
  }
  {
    ScriptedProxy p;
    p.play(1000, "", 1000);
    Event stop = Event::make().value();
    stop.close();
    Proxy proxy = ParseProxy(p.url("http")).value();
    auto r = DialViaProxy(proxy, "pool:1", std::chrono::seconds(60), stop.fd());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(),
              "proxy 127.0.0.1:" + std::to_string(p.listener->port()) + ": stopped");
  }
  {
    ScriptedProxy p;
    p.play(3, "\x05\x00\x05\x04"s, 3);
    Proxy proxy = ParseProxy(p.url("socks5h")).value();
    auto r = DialViaProxy(proxy, "pool.example.org:3341", std::chrono::seconds(30), -1);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "proxy 127.0.0.1:" + std::to_string(p.listener->port()) +
                                       " refused the connection to pool.example.org:3341: host "
                                       "unreachable");
  }
}

}  // namespace
}  // namespace tarnwick::net
