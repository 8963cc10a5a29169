/*
 * Turns the command line into either a Config to run with or an exit status. getopt_long matches
 * the words against one table; text options are stored as given, while integer options pass
 * through a second table that pairs each with its Config field and range. Rules that tie two
 * options together are checked after the loop, so the order of options does not matter. The host
 * and the targets are not judged here: run() in main.cpp does that with IsIPLiteral and
 * Pool::make.
 */
#include "testpool/config.h"

#include <getopt.h>

#include <cstdio>

#include "testpool/io.h"

#ifndef TARNWICK_VERSION
#error "TARNWICK_VERSION comes from the build (the tarnwick_version target)"
#endif

namespace tarnwick::testpool {

namespace {

// The defaults are written out by hand here and must be kept equal to the initial values in
// Config.
constexpr const char* kUsageText =
    "usage: tarnwick-testpool [options]\n"
    "  --host ADDR           address to listen on (default 127.0.0.1)\n"
    "  --port N              line-protocol port, 0 for any free one (default 3341)\n"
    "  --http-port N         HTTP port, 0 for any free one (default 8341)\n"
    "  --share-target DEC    share target of the jobs (default 4000000000000000)\n"
    "  --block-target DEC    block target of the jobs (default 8562891000000000, the\n"
    "                        target of the real block the jobs are made from)\n"
    "  --job-interval SEC    a new job every SEC seconds (default 30)\n"
    "  --duration SEC        stop after SEC seconds; 0 runs until SIGINT or SIGTERM (default 0)\n"
    "  --tls-port N          also serve the line protocol over TLS on port N, 0 for any free\n"
    "                        one (default: no TLS port)\n"
    "  --tls-cert FILE       certificate chain of the TLS port, PEM (with --tls-key); without\n"
    "                        both, a self-signed certificate is made at start and its SHA-256\n"
    "                        fingerprint printed on the listening line\n"
    "  --tls-key FILE        private key of --tls-cert, PEM\n"
    "  --refuse-for SEC      refuse connections on every port for the first SEC seconds (the\n"
    "                        ports are held, but not yet listening) (default 0)\n"
    "  --drop-after SEC      close each line-protocol connection (plain or TLS) SEC seconds\n"
    "                        after it was accepted; 0 keeps them (default 0)\n"
    "  --version             print the version and exit\n";

// Numbering starts at 256, above every character code, so no long option can be mistaken for 'h'
// or the '?' that getopt_long returns on an error.
enum : int {
  OptHost = 256,
  OptPort,
  OptHTTPPort,
  OptShareTarget,
  OptBlockTarget,
  OptJobInterval,
  OptDuration,
  OptVersion,
  OptTLSPort,
  OptTLSCert,
  OptTLSKey,
  OptRefuseFor,
  OptDropAfter
};

// The null flag pointers make getopt_long return the last column. The all-zero row ends the table
// and has to stay last.
constexpr option kLongOptions[] = {
    {"host", required_argument, nullptr, OptHost},
    {"port", required_argument, nullptr, OptPort},
    {"http-port", required_argument, nullptr, OptHTTPPort},
    {"share-target", required_argument, nullptr, OptShareTarget},
    {"block-target", required_argument, nullptr, OptBlockTarget},
    {"job-interval", required_argument, nullptr, OptJobInterval},
    {"duration", required_argument, nullptr, OptDuration},
    {"tls-port", required_argument, nullptr, OptTLSPort},
    {"tls-cert", required_argument, nullptr, OptTLSCert},
    {"tls-key", required_argument, nullptr, OptTLSKey},
    {"refuse-for", required_argument, nullptr, OptRefuseFor},
    {"drop-after", required_argument, nullptr, OptDropAfter},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, OptVersion},
    {nullptr, 0, nullptr, 0},
};

Args usageError() {
  std::fputs(kUsageText, stderr);
  return Args{std::nullopt, 2};
}

}  // namespace

Args parseArgs(int argc, char** argv) {
  // Starts with the defaults, so an option that is not given keeps its value.
  Config c;
  // getopt keeps its position in this global; setting it to 1 starts at the first word after the
  // program name.
  optind = 1;
  opterr = 1;  // getopt_long says what is wrong with an option itself
  for (;;) {
    int index = 0;
    int opt = getopt_long(argc, argv, "h", kLongOptions, &index);
    if (opt == -1) break;
    if (opt == 'h') {
      std::fputs(kUsageText, stdout);
      return Args{std::nullopt, 0};
    }
    if (opt == OptVersion) {
      std::printf("tarnwick-testpool %s\n", TARNWICK_VERSION);
      return Args{std::nullopt, 0};
    }
    if (opt == '?') return usageError();
    // optarg is set here: -h, --version and '?' have returned, and the remaining options all
    // require an argument.
    const std::string v = optarg;
    switch (opt) {
      // continue moves on to the next option; break leads to the integer table below.
      case OptHost: c.host = v; continue;
      case OptShareTarget: c.shareTarget = v; continue;
      case OptBlockTarget: c.blockTarget = v; continue;
      case OptTLSCert: c.tlsCert = v; continue;
      case OptTLSKey: c.tlsKey = v; continue;
      default: break;
    }
    // The integer options: where each goes and the values it takes.
    struct IntOption {
      int opt;
      int Config::*field;
      int lo, hi;
    };
    // Only digits are accepted, so tlsPort can be -1 only by default, which keeps "not given"
    // apart from port 0.
    static constexpr IntOption kInts[] = {
        {OptPort, &Config::port, 0, 65535},
        {OptHTTPPort, &Config::httpPort, 0, 65535},
        {OptTLSPort, &Config::tlsPort, 0, 65535},
        {OptJobInterval, &Config::jobInterval, 1, 86400},
        {OptDuration, &Config::duration, 0, 100000000},
        {OptRefuseFor, &Config::refuseFor, 0, 100000000},
        {OptDropAfter, &Config::dropAfter, 0, 100000000},
    };
    const IntOption* io = nullptr;
    for (const IntOption& x : kInts)
      if (x.opt == opt) io = &x;
    if (io == nullptr) return usageError();
    std::optional<int> n = parseInt(v, io->lo, io->hi);
    if (!n) {
      // index gives the full name even for an abbreviation: --dur x is reported as --duration.
      std::fprintf(stderr, "bad value %s for --%s\n", v.c_str(), kLongOptions[index].name);
      return usageError();
    }
    // A repeated option overwrites the earlier value: --port 1 --port 2 leaves 2.
    c.*(io->field) = *n;
  }
  if (optind < argc) {
    std::fprintf(stderr, "%s: unexpected argument '%s'\n", argv[0], argv[optind]);
    return usageError();
  }
  // The two differ in emptiness exactly when one of them is missing.
  if (c.tlsCert.empty() != c.tlsKey.empty()) {
    std::fprintf(stderr, "--tls-cert and --tls-key go together\n");
    return usageError();
  }
  if (!c.tlsCert.empty() && c.tlsPort < 0) {
    std::fprintf(stderr, "--tls-cert needs --tls-port\n");
    return usageError();
  }
  return Args{c, 0};
}

}  // namespace tarnwick::testpool
