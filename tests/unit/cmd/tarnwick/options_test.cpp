#include "cmd/tarnwick/options.h"

#include <gtest/gtest.h>

#include <climits>

#include "cmd/tarnwick/pool/start.h"

namespace tarnwick {
namespace {

struct Case {
  std::vector<std::string> args;
  // Either the expected values (kind Ok) or the expected error line.
  ParseOutcome::Kind kind;
  std::string error;
  int64_t threads = 8;
  std::string user = "";
  bool version = false;
};

TEST(Options, ParsesValuesOrGivesTheErrorLine) {
  const std::vector<Case> cases = {
      {{}, ParseOutcome::Ok, "", 8},
      {{"-threads", "010"}, ParseOutcome::Ok, "", 8},
      {{"-threads", "0x10"}, ParseOutcome::Ok, "", 16},
      {{"--threads=0X1f"}, ParseOutcome::Ok, "", 31},
      {{"-threads", "+7"}, ParseOutcome::Ok, "", 7},
      {{"-threads", "0"}, ParseOutcome::Ok, "", 0},
      {{"-threads", "-5"}, ParseOutcome::Ok, "", -5},  // the next argument even with a dash
      {{"-threads", "-0x8000000000000000"}, ParseOutcome::Ok, "", INT64_MIN},
      {{"-threads", "9223372036854775807"}, ParseOutcome::Ok, "", INT64_MAX},
      {{"-threads", "-0777777777777777777777"}, ParseOutcome::Ok, "", -INT64_MAX},
      {{"-threads", "3", "-threads=4"}, ParseOutcome::Ok, "", 4},  // the last value wins
      {{"-user", "-worker"}, ParseOutcome::Ok, "", 8, "-worker"},
      {{"-user=a=b"}, ParseOutcome::Ok, "", 8, "a=b"},
      {{"-user="}, ParseOutcome::Ok, "", 8, ""},
      // Parsing stops at a non-option, a lone dash and after "--"; the rest is ignored.
      {{"-user", "u", "rest", "-threads", "3"}, ParseOutcome::Ok, "", 8, "u"},
      {{"-", "-threads", "3"}, ParseOutcome::Ok, "", 8},
      {{"--", "-threads", "3"}, ParseOutcome::Ok, "", 8},
      {{"x", "-nope"}, ParseOutcome::Ok, "", 8},
      // -version takes no value of its own, but may be given one.
      {{"-version"}, ParseOutcome::Ok, "", 8, "", true},
      {{"--version", "-threads", "2"}, ParseOutcome::Ok, "", 2, "", true},
      {{"-version", "false"}, ParseOutcome::Ok, "", 8, "", true},
      {{"-version=false"}, ParseOutcome::Ok, "", 8, "", false},
      {{"--version=T"}, ParseOutcome::Ok, "", 8, "", true},
      {{"-version", "-version=0"}, ParseOutcome::Ok, "", 8, "", false},
      {{"-version=yes"},
       ParseOutcome::Error,
       "invalid boolean value \"yes\" for -version: parse error"},
      {{"-version="}, ParseOutcome::Error, "invalid boolean value \"\" for -version: parse error"},
      {{"-h"}, ParseOutcome::Help, ""},
      {{"--help"}, ParseOutcome::Help, ""},
      {{"-help=1"}, ParseOutcome::Help, ""},
      {{"-threads", "9223372036854775808"},
       ParseOutcome::Error,
       "invalid value \"9223372036854775808\" for flag -threads: value out of range"},
      {{"-bench", "-9223372036854775809"},
       ParseOutcome::Error,
       "invalid value \"-9223372036854775809\" for flag -bench: value out of range"},
      {{"-threads", "0x10000000000000000"},
       ParseOutcome::Error,
       "invalid value \"0x10000000000000000\" for flag -threads: value out of range"},
      {{"-threads", "08"},
       ParseOutcome::Error,
       "invalid value \"08\" for flag -threads: parse error"},
      {{"-threads", "0x"},
       ParseOutcome::Error,
       "invalid value \"0x\" for flag -threads: parse error"},
      {{"-threads", "1.5"},
       ParseOutcome::Error,
       "invalid value \"1.5\" for flag -threads: parse error"},
      {{"-threads", "0b1"},
       ParseOutcome::Error,
       "invalid value \"0b1\" for flag -threads: parse error"},
      {{"-threads="}, ParseOutcome::Error, "invalid value \"\" for flag -threads: parse error"},
      {{"-bench", "-"}, ParseOutcome::Error, "invalid value \"-\" for flag -bench: parse error"},
      {{"-threads", "\t1\"\\\x01\xc3\xa9\xff"},
       ParseOutcome::Error,
       "invalid value \"\\t1\\\"\\\\\\x01\xc3\xa9\\xff\" for flag -threads: parse error"},
      {{"---x"}, ParseOutcome::Error, "bad flag syntax: ---x"},
      {{"-=x"}, ParseOutcome::Error, "bad flag syntax: -=x"},
      {{"--=x"}, ParseOutcome::Error, "bad flag syntax: --=x"},
      {{"-nope"}, ParseOutcome::Error, "flag provided but not defined: -nope"},
      {{"--nope=1", "-h"}, ParseOutcome::Error, "flag provided but not defined: -nope"},
      {{"-user"}, ParseOutcome::Error, "flag needs an argument: -user"},
      {{"-user", "a", "--threads"}, ParseOutcome::Error, "flag needs an argument: -threads"},
  };
  for (const Case& c : cases) {
    std::string where;
    for (const std::string& a : c.args) where += "[" + a + "]";
    SCOPED_TRACE(where);
    ParseOutcome got = parseOptions(c.args, defaultOptions(8));
    ASSERT_EQ(got.kind, c.kind) << got.message;
    if (c.kind == ParseOutcome::Error) {
      EXPECT_EQ(got.message, c.error);
    }
    if (c.kind != ParseOutcome::Ok) continue;
    EXPECT_EQ(got.options.threads, c.threads);
    EXPECT_EQ(got.options.user, c.user);
    EXPECT_EQ(got.options.pool, "localhost:3341");
    EXPECT_EQ(got.options.version, c.version);
  }
}

// The arguments left after the options are named in one text, escaped, with the reason.
TEST(Options, SaysWhatItLeavesUnread) {
  const std::string before = ": options come before any other word";
  const struct {
    std::vector<std::string> args;
    std::string line;  // empty: nothing is left
  } cases[] = {
      {{"-user", "u", "rig1", "-pool", "p:1", "-threads", "1"},
       "ignoring \"rig1 -pool p:1 -threads 1\"" + before},
      {{"-", "-threads", "3"}, "ignoring \"- -threads 3\"" + before},
      {{"--", "-threads", "3"}, "ignoring \"-threads 3\": options end at --"},
      {{"-version", "x", "-h"}, "ignoring \"x -h\"" + before},
      {{"a\nb", "\"\xff"}, "ignoring \"a\\nb \\\"\\xff\"" + before},
      {{"-threads", "3", "--"}, ""},
      {{"-threads", "3"}, ""},
  };
  for (const auto& c : cases) {
    ParseOutcome got = parseOptions(c.args, defaultOptions(8));
    ASSERT_EQ(got.kind, ParseOutcome::Ok) << c.line;
    EXPECT_EQ(ignoredText(got).value_or(""), c.line);
  }
}

TEST(Options, EveryOptionTakesBothForms) {
  ParseOutcome got =
      parseOptions({"-pool", "p:1", "--http=h", "-user", "u", "--worker", "w", "-bench=5",
                    "-threads", "2", "--tls-fingerprint", "f", "--proxy", "socks5://h:1"},
                   defaultOptions(8));
  ASSERT_EQ(got.kind, ParseOutcome::Ok);
  EXPECT_EQ(got.options.pool, "p:1");
  EXPECT_EQ(got.options.http, "h");
  EXPECT_EQ(got.options.user, "u");
  EXPECT_EQ(got.options.worker, "w");
  EXPECT_EQ(got.options.bench, 5);
  EXPECT_EQ(got.options.threads, 2);
  EXPECT_EQ(got.options.tlsFingerprint, "f");
  EXPECT_EQ(got.options.proxy, "socks5://h:1");
  EXPECT_EQ(parseOptions({"-proxy=http://h:2"}, defaultOptions(8)).options.proxy, "http://h:2");
  // Given empty is not the same as not given.
  EXPECT_EQ(parseOptions({"-user", "u"}, defaultOptions(8)).options.tlsFingerprint, std::nullopt);
  EXPECT_EQ(parseOptions({"-tls-fingerprint="}, defaultOptions(8)).options.tlsFingerprint, "");
}

TEST(Options, ListingIsAlphabeticalWithNonEmptyDefaults) {
  EXPECT_EQ(optionListing("./tarnwick", defaultOptions(8)),
            "Usage of ./tarnwick:\n"
            "  -bench int\n"
            "    \trun an offline benchmark for N seconds and exit\n"
            "  -http string\n"
            "    \tuse HTTP getWork instead, e.g. http://localhost:8341\n"
            "  -pool string\n"
            "    \tpool stratum host:port (default \"localhost:3341\")\n"
            "  -threads int\n"
            "    \tCPU threads (default 8)\n"
            "  -user string\n"
            "    \tyour Heron address on the pool's shard (1S01... for shard 1); addr.worker "
            "also works\n"
            "  -worker string\n"
            "    \tworker name\n"
            "  -tls-fingerprint string\n"
            "    \ttrust TLS pools by certificate SHA-256 fingerprint instead of CAs "
            "(comma-separated hex)\n"
            "  -version\n"
            "    \tprint the version and exit\n"
            "  -proxy string\n"
            "    \tconnect to every pool through this proxy: socks5://, socks5h:// or "
            "http://[USER:PASS@]HOST:PORT\n");
  EXPECT_EQ(versionLine(), "tarnwick 0.3.0\n");
}

TEST(Options, EndpointsThatCanNeverWorkAreRefused) {
  const std::string pool = ": expected host:port";
  const std::string http = ": expected http://host:port or https://host:port";
  const std::string fp = ": expected a SHA-256 fingerprint of 64 hex digits (colons optional)";
  const std::string hex64(64, 'a');
  const std::string linePlain =
      "-tls-fingerprint applies only to TLS endpoints, and -pool has none (stratum+ssl://, "
      "stratum+tls:// or stratum+tcps://)";
  const std::string httpPlain =
      "-tls-fingerprint applies only to TLS endpoints, and -http has none (https://)";
  struct {
    std::string poolValue, httpValue;
    std::string error;  // empty: accepted
    std::optional<std::string> pins = std::nullopt;
  } cases[] = {
      {"pool.example:3341", "", ""},
      {"127.0.0.1:1", "", ""},
      {"[::1]:65535", "", ""},
      {"no-such-host.invalid:3341", "", ""},  // name service is asked at run time
      {"stratum+tcp://pool.example:3341", "", ""},
      {"STRATUM+SSL://[::1]:1,stratum+tls://a:2,Stratum+Tcps://b:3,c:4", "", ""},
      {"tcp://h:1", "",
       "invalid -pool value \"tcp://h:1\"" + pool +
           " (the scheme \"tcp\" is not supported: use stratum+tcp:// or stratum+ssl://)"},
      // An HTTP pool's address is named for -http.
      {"a:1,HTTP://h:8341/x", "",
       "invalid -pool value \"HTTP://h:8341/x\"" + pool +
           " (the scheme \"HTTP\" is not supported: use stratum+tcp:// or stratum+ssl://, or "
           "-http HTTP://h:8341/x for an HTTP pool)"},
      {"https://h\n:1", "",
       "invalid -pool value \"https://h\\n:1\"" + pool +
           " (the scheme \"https\" is not supported: use stratum+tcp:// or stratum+ssl://, or "
           "-http https://h\\n:1 for an HTTP pool)"},
      {"stratum+ssl://", "", "invalid -pool value \"stratum+ssl://\"" + pool},
      {"stratum+ssl://h", "", "invalid -pool value \"stratum+ssl://h\"" + pool},
      {"stratum+ssl://stratum+tcp://h:1", "",
       "invalid -pool value \"stratum+ssl://stratum+tcp://h:1\"" + pool},
      {"stratum+tls://h:0", "",
       "invalid -pool value \"stratum+tls://h:0\"" + pool +
           " (the port is a number from 1 to 65535)"},
      // In a list, the first entry that can never work is named.
      {"a:1,b,c:x", "", "invalid -pool value \"b\"" + pool},
      {"a:1,", "", "invalid -pool value \"\"" + pool + " (an empty entry in the list)"},
      {",a:1", "", "invalid -pool value \"\"" + pool + " (an empty entry in the list)"},
      {"a:1,::1:2", "",
       "invalid -pool value \"::1:2\"" + pool +
           " (write an IPv6 address in brackets, as in [::1]:3341)"},
      {"pool.example", "", "invalid -pool value \"pool.example\"" + pool},
      {"pool.example:", "", "invalid -pool value \"pool.example:\"" + pool},
      {":3341", "", "invalid -pool value \":3341\"" + pool},
      {"", "", "invalid -pool value \"\"" + pool},
      {"h:http", "", "invalid -pool value \"h:http\"" + pool},
      {"h:-1", "", "invalid -pool value \"h:-1\"" + pool},
      {"h:0", "", "invalid -pool value \"h:0\"" + pool + " (the port is a number from 1 to 65535)"},
      {"h:65536", "",
       "invalid -pool value \"h:65536\"" + pool + " (the port is a number from 1 to 65535)"},
      {"h:99999999999999999999", "",
       "invalid -pool value \"h:99999999999999999999\"" + pool +
           " (the port is a number from 1 to 65535)"},
      {"::1:3341", "",
       "invalid -pool value \"::1:3341\"" + pool +
           " (write an IPv6 address in brackets, as in [::1]:3341)"},
      {"[::1]", "", "invalid -pool value \"[::1]\"" + pool},
      {"[::1:3341", "", "invalid -pool value \"[::1:3341\"" + pool},
      {"h\xe2\x80\xa8:1x", "", "invalid -pool value \"h\\u2028:1x\"" + pool},
      // With -http given, -pool is not used and only the URL is checked.
      {"stratum+tcp://h:1", "http://127.0.0.1:8341", ""},
      {"", "https://pool.example/base/", ""},
      {"", "HTTP://[::1]:8341", ""},
      {"", "127.0.0.1:8341", "invalid -http value \"127.0.0.1:8341\"" + http},
      {"", "ftp://h:21",
       "invalid -http value \"ftp://h:21\"" + http + " (the scheme \"ftp\" is not supported)"},
      {"", "stratum+tcp://h:1",
       "invalid -http value \"stratum+tcp://h:1\"" + http +
           " (the scheme \"stratum+tcp\" is not supported)"},
      {"", "http://h:99999",
       "invalid -http value \"http://h:99999\"" + http +
           " (libcurl: "},  // libcurl's own reason follows
      {"", "http://", "invalid -http value \"http://\"" + http + " (libcurl: "},
      {"", "http://a:1,https://[::1]:2/x", ""},
      {"", "http://a:1,b:2", "invalid -http value \"b:2\"" + http},
      {"", "http://a:1,", "invalid -http value \"\"" + http},
      // Pins: 64 hex digits each, colons optional, any case; checked in either mode.
      {"stratum+ssl://a:1", "", "", hex64 + "," + std::string(32, 'B') + std::string(32, '0')},
      {"stratum+tcps://a:1", "", "", "AB:" + std::string(62, 'c')},
      {"", "https://h:1", "", "0123456789abcdefABCDEF" + std::string(42, '9')},
      {"a:1", "", "invalid -tls-fingerprint value \"abc\"" + fp, "abc"},
      {"a:1", "", "invalid -tls-fingerprint value \"" + hex64 + "0\"" + fp, hex64 + "0"},
      {"a:1", "", "invalid -tls-fingerprint value \"" + std::string(63, 'a') + "g\"" + fp,
       std::string(63, 'a') + "g"},
      {"a:1", "", "invalid -tls-fingerprint value \"\"" + fp, hex64 + ","},
      {"a:1", "", "invalid -tls-fingerprint value \"::\"" + fp, "::"},
      // An empty value is no pin at all, whatever the endpoints.
      {"stratum+ssl://a:1", "", "invalid -tls-fingerprint value \"\"" + fp, ""},
      {"", "https://h:1", "invalid -tls-fingerprint value \"\"" + fp, ""},
      // Pins need a TLS endpoint of the mode in use to apply to; one in a list is enough.
      {"a:1", "", linePlain, hex64},
      {"stratum+tcp://a:1,b:2", "", linePlain, hex64},
      {"a:1,stratum+tls://b:2", "", "", hex64},
      {"stratum+ssl://a:1", "http://h:1", httpPlain, hex64},
      {"", "http://h:1,HTTPS://h:2", "", hex64},
      // The endpoint is checked first.
      {"a", "", "invalid -pool value \"a\"" + pool, "x"},
  };
  for (const auto& c : cases) {
    Options o = defaultOptions(8);
    o.pool = c.poolValue;
    o.http = c.httpValue;
    o.tlsFingerprint = c.pins;
    std::string got = endpointError(o).value_or("");
    if (c.error.ends_with("(libcurl: ")) got = got.substr(0, c.error.size());
    EXPECT_EQ(got, c.error) << c.poolValue << " / " << c.httpValue << " / "
                            << c.pins.value_or("(unset)");
  }
}

// -proxy: none when empty; a value that does not read is one line that quotes it without its
// credentials (the URL forms themselves are the net library's tests).
TEST(Options, ProxyIsReadOrRefusedWithoutItsCredentials) {
  const std::string expected =
      ": expected socks5://, socks5h:// or http:// and [USER:PASS@]HOST:PORT";
  const struct {
    std::string value;
    std::string error;    // empty: read
    std::string display;  // when read and not empty
  } cases[] = {
      {"", "", ""},
      {"socks5h://alice:s3cret@127.0.0.1:9050", "", "socks5h://127.0.0.1:9050"},
      {"http://[::1]:3128/", "", "http://[::1]:3128"},
      {"socks5://alice:s3cret@h:99999",
       "invalid -proxy value \"socks5://***@h:99999\": the port is a number from 1 to 65535", ""},
      {"alice:s3cret@h:1", "invalid -proxy value \"***@h:1\"" + expected, ""},
      {"socks5://alice:s3cret%zz@h:1",
       "invalid -proxy value \"socks5://***@h:1\": a % in the user name or password begins an "
       "escape of two hex digits (%25 for %)",
       ""},
      {"socks4://h\n:1",
       "invalid -proxy value \"socks4://h\\n:1\": SOCKS4 is not supported: use socks5:// or "
       "socks5h://",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    Options o = defaultOptions(8);
    o.proxy = c.value;
    auto got = proxyOption(o);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got.value().has_value(), !c.display.empty());
    if (got.value()) {
      EXPECT_EQ(got.value()->display(), c.display);
    }
  }
}

TEST(Options, EndpointListsAreTyped) {
  Options o = defaultOptions(8);
  o.pool = "pool.example:3341,stratum+tcp://[::1]:1,stratum+SSL://h.example:443";
  o.tlsFingerprint = "ab:" + std::string(60, '0') + "Cd";
  auto got = poolOptions(o);
  ASSERT_TRUE(got.ok()) << got.error().message();
  const std::vector<Endpoint>& p = got.value().pools;
  ASSERT_EQ(p.size(), 3u);
  EXPECT_TRUE(got.value().http.empty());
  struct {
    std::string text, address, host, port;
    bool tls;
  } want[] = {
      {"pool.example:3341", "pool.example:3341", "pool.example", "3341", false},
      {"stratum+tcp://[::1]:1", "[::1]:1", "::1", "1", false},
      {"stratum+SSL://h.example:443", "h.example:443", "h.example", "443", true},
  };
  for (size_t i = 0; i < p.size(); ++i) {
    EXPECT_EQ(p[i].text, want[i].text);
    EXPECT_EQ(p[i].address, want[i].address);
    EXPECT_EQ(p[i].host, want[i].host);
    EXPECT_EQ(p[i].port, want[i].port);
    EXPECT_EQ(p[i].tls, want[i].tls) << p[i].text;
  }
  ASSERT_EQ(got.value().tls.pins.size(), 1u);
  EXPECT_EQ(
      net::FingerprintText(got.value().tls.pins[0]), "AB:" + [] {
        std::string s;
        for (int i = 0; i < 30; ++i) s += "00:";
        return s;
      }() + "CD");

  o.http = "http://a.example:8341/base,HTTPS://[::1]";
  got = poolOptions(o);
  ASSERT_TRUE(got.ok()) << got.error().message();
  const std::vector<Endpoint>& h = got.value().http;
  ASSERT_EQ(h.size(), 2u);
  EXPECT_TRUE(got.value().pools.empty());
  EXPECT_EQ(h[0].address, "http://a.example:8341/base");
  EXPECT_EQ(h[0].host, "a.example");
  EXPECT_EQ(h[0].port, "8341");
  EXPECT_FALSE(h[0].tls);
  EXPECT_EQ(h[1].host, "::1");
  EXPECT_EQ(h[1].port, "443");
  EXPECT_TRUE(h[1].tls);
}

TEST(Options, SplitsUserIntoAddressAndWorker) {
  struct {
    std::string user, worker, address, name;
  } cases[] = {
      {"abc.rig1", "", "abc", "rig1"}, {"abc.rig1", "w2", "abc", "w2"}, {"a+b.c", "", "a", "b.c"},
      {"abc.", "", "abc", ""},         {".abc", "", ".abc", ""},        {".abc", "w", ".abc", "w"},
      {"+abc", "", "+abc", ""},        {"abc", "w", "abc", "w"},
  };
  for (const auto& c : cases) {
    auto [address, name] = splitUser(c.user, c.worker);
    EXPECT_EQ(address, c.address) << c.user << " / " << c.worker;
    EXPECT_EQ(name, c.name) << c.user << " / " << c.worker;
  }
}

}  // namespace
}  // namespace tarnwick
