// The test pool's TLS port: the line protocol inside TLS, with a certificate given by path or a
// self-signed one made at start.
#pragma once

#include <memory>
#include <string>

#include "common/errors/result.h"
#include "net/net.h"
#include "net/tls.h"
#include "testpool/io.h"
#include "testpool/line_server.h"

namespace tarnwick::testpool {

// The TLS server side: the certificate chain and key from PEM files when both paths are given,
// else a fresh self-signed certificate (P-256, for 127.0.0.1, ::1 and localhost).
errors::Result<std::unique_ptr<net::TLSServer>> makeTLSServer(const std::string& certFile,
                                                              const std::string& keyFile);

// Serves one TLS connection of the line protocol, accepted at `accepted`: the handshake
// (reported when it fails), then the line server over it until either side ends or the line
// server's drop time.
void serveTLS(const net::TLSServer& tls, LineServer& lines, std::unique_ptr<net::Conn> conn,
              const std::string& peer, Clock::time_point accepted);

}  // namespace tarnwick::testpool
