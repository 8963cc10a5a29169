// Pool endpoints as the command line gives them: -pool and -http lists, parsed in one place.
#pragma once

#include <string>
#include <vector>

#include "common/errors/result.h"

namespace tarnwick {

// One pool endpoint of a list.
struct Endpoint {
  std::string text;     // the entry as given, shown in log lines
  std::string address;  // line protocol: host:port or [v6]:port, without the scheme; HTTP: the URL
  std::string host;     // without brackets
  std::string port;
  bool tls = false;  // stratum+ssl://, stratum+tls://, stratum+tcps:// or https://
};

// Parses a -pool value: one endpoint or a comma-separated list, in order. Each entry is
// host:port or [IPv6]:port with a port from 1 to 65535, optionally after stratum+tcp:// (plain)
// or stratum+ssl://, stratum+tls://, stratum+tcps:// (TLS); schemes in any letter case. The
// error is the option error line for the first entry that can never work. Whether a host name
// resolves is left to the connection attempts.
errors::Result<std::vector<Endpoint>> parsePoolList(const std::string& value);

// Parses a -http value: one base address or a comma-separated list, each a URL libcurl can
// parse, of the scheme http or https (which this libcurl must support). The error is the option
// error line for the first entry that can never work.
errors::Result<std::vector<Endpoint>> parseHTTPList(const std::string& value);

}  // namespace tarnwick
