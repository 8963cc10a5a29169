// The test pool's command line.
#pragma once

#include <optional>
#include <string>

namespace tarnwick::testpool {

struct Config {
  std::string host = "127.0.0.1";
  int port = 3341;
  int httpPort = 8341;
  std::string shareTarget = "4000000000000000";
  std::string blockTarget = "8562891000000000";
  int jobInterval = 30;
  int duration = 0;
  int tlsPort = -1;             // -1: no TLS port
  std::string tlsCert, tlsKey;  // both empty: a self-signed certificate made at start
  int refuseFor = 0;
  int dropAfter = 0;
};

// What the command line asks for: a run with its configuration, or an exit with a status.
struct Args {
  std::optional<Config> config;
  int status = 0;
};

// Parses --name value and --name=value options with getopt_long. -h/--help prints the usage
// and --version the version, both to standard output with status 0; an unknown option, a
// missing or bad value and a stray argument print a line and the usage to standard error, with
// status 2.
Args parseArgs(int argc, char** argv);

}  // namespace tarnwick::testpool
