// The test pool's TLS port: the line protocol inside TLS, with a certificate given by path or a
// self-signed one made at start.
#pragma once

#include <string>

#include "common/errors/result.h"
#include "testpool/pool.h"

namespace testpool {

// Sets up the TLS server side: the certificate chain and key from PEM files when both paths are
// given, else a fresh self-signed certificate (P-256, for 127.0.0.1, ::1 and localhost). Gives
// the SHA-256 fingerprint of the certificate served, AB:CD:... Call once, before serveTLS.
errors::Result<std::string> setUpTLS(const std::string& certFile,
                                               const std::string& keyFile);

// Serves one TLS connection of the line protocol: the handshake, then the line server over it,
// until either side ends; closes the descriptor.
void serveTLS(Pool& pool, int fd);

}  // namespace testpool
