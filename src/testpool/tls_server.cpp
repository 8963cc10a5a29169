#include "testpool/tls_server.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <utility>

namespace tarnwick::testpool {

namespace {

constexpr auto kHandshakeTimeout = std::chrono::seconds(15);

// A self-signed certificate for the loopback names, valid from an hour ago for 30 days, and
// its key; both null when OpenSSL could not make them.
std::pair<X509*, EVP_PKEY*> selfSigned() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  bool ok = key != nullptr && cert != nullptr;
  if (ok) {
    X509_set_version(cert, 2);
    unsigned char serial[16];
    ok = RAND_bytes(serial, sizeof serial) == 1;
    serial[0] &= 0x7f;
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    ok = ok && bn != nullptr && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert)) != nullptr;
    BN_free(bn);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 30L * 24 * 3600);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("tarnwick-testpool"), -1, -1,
                               0);
    X509_set_issuer_name(cert, name);
    X509_set_pubkey(cert, key);
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name,
                                              "IP:127.0.0.1,IP:::1,DNS:localhost");
    ok = ok && san != nullptr && X509_add_ext(cert, san, -1) == 1;
    X509_EXTENSION_free(san);
    ok = ok && X509_sign(cert, key, EVP_sha256()) > 0;
  }
  if (ok) return {cert, key};
  X509_free(cert);
  EVP_PKEY_free(key);
  return {nullptr, nullptr};
}

}  // namespace

errors::Result<std::unique_ptr<net::TLSServer>> makeTLSServer(const std::string& certFile,
                                                              const std::string& keyFile) {
  if (!certFile.empty()) return net::TLSServer::fromFiles(certFile, keyFile);
  auto [cert, key] = selfSigned();
  if (cert == nullptr)
    return errors::Error("tls: cannot make a self-signed certificate: " + net::OpenSSLReason("?"));
  auto server = net::TLSServer::fromKeyPair(cert, key);
  X509_free(cert);
  EVP_PKEY_free(key);
  return server;
}

void serveTLS(const net::TLSServer& tls, LineServer& lines, std::unique_ptr<net::Conn> conn,
              const std::string& peer, Clock::time_point accepted) {
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(accepted + kHandshakeTimeout - Clock::now());
  auto stream = net::AcceptTLS(std::move(conn), tls, peer, left, -1);
  if (!stream.ok()) {
    say("%s", stream.error().message().c_str());
    return;
  }
  lines.serve(std::move(stream).value(), peer, "tls", lines.closeAt(accepted));
}

}  // namespace tarnwick::testpool
