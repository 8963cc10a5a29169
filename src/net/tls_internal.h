// What the two halves of TLS share, the client's (tls.cpp) and the server's (tls_server.cpp);
// for src/net alone.
#pragma once

#include <openssl/x509.h>

#include "net/tls.h"

namespace tarnwick::net::internal {

// The SHA-256 of the certificate's DER form into `fp`; false for no certificate or a digest
// that failed.
bool Digest(X509* cert, Fingerprint& fp);

}  // namespace tarnwick::net::internal
