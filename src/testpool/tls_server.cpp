#include "testpool/tls_server.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string_view>
#include <system_error>
#include <thread>

#include "testpool/io.h"
#include "testpool/line_server.h"

namespace testpool {

namespace {

using Clock = std::chrono::steady_clock;

SSL_CTX* serverCtx = nullptr;

constexpr auto handshakeTimeout = std::chrono::seconds(15);
constexpr size_t pumpCap = size_t{1} << 20;  // bytes held per direction before reading pauses

std::string opensslReason(const char* otherwise) {
  unsigned long code = ERR_get_error();
  std::string why = otherwise;
  if (code != 0) {
    const char* r = ERR_reason_error_string(code);
    char text[256];
    if (r == nullptr) ERR_error_string_n(code, text, sizeof text);  // a system error, say
    why = r != nullptr ? r : text;
  }
  ERR_clear_error();
  return why;
}

std::string fingerprintOf(X509* cert) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  if (X509_digest(cert, EVP_sha256(), md, &len) != 1) return "";
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    if (i > 0) out.push_back(':');
    out.push_back(digits[md[i] >> 4]);
    out.push_back(digits[md[i] & 15]);
  }
  return out;
}

// A self-signed certificate for the loopback names, valid from an hour ago for 30 days.
bool selfSigned(SSL_CTX* ctx) {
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
    ok = ok && SSL_CTX_use_certificate(ctx, cert) == 1 && SSL_CTX_use_PrivateKey(ctx, key) == 1;
  }
  X509_free(cert);
  EVP_PKEY_free(key);
  return ok;
}

void setNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Why the last SSL call did not go on: the events to wait for, or 0 when the stream is over.
short wants(SSL* ssl, int r) {
  switch (SSL_get_error(ssl, r)) {
    case SSL_ERROR_WANT_READ: return POLLIN;
    case SSL_ERROR_WANT_WRITE: return POLLOUT;
    default: return 0;
  }
}

// Moves bytes between the TLS peer and the line server's end of a socket pair until either
// side ends or the drop time comes. One thread does both directions, so the connection's SSL
// object is never used by two threads at once.
void pump(SSL* ssl, int tlsFd, int pairFd, Clock::time_point dropAt, bool dropping) {
  std::string toPair, toPeer;
  char buf[16384];
  bool pairOpen = true;
  for (;;) {
    bool progress = false;
    short tlsEvents = 0, pairEvents = 0;
    if (toPair.size() < pumpCap) {
      int r = SSL_read(ssl, buf, sizeof buf);
      if (r > 0) {
        toPair.append(buf, static_cast<size_t>(r));
        progress = true;
      } else if (short w = wants(ssl, r)) {
        tlsEvents |= w;
      } else {
        return;  // the peer ended or failed
      }
    }
    if (!toPeer.empty()) {
      // Never fewer bytes than a retried write offered before: toPeer only grows meanwhile.
      int r = SSL_write(ssl, toPeer.data(), static_cast<int>(std::min(toPeer.size(), sizeof buf)));
      if (r > 0) {
        toPeer.erase(0, static_cast<size_t>(r));
        progress = true;
      } else if (short w = wants(ssl, r)) {
        tlsEvents |= w;
      } else {
        return;
      }
    } else if (!pairOpen) {
      return;  // the line server ended and everything it said went out
    }
    if (!toPair.empty()) {
      ssize_t n = ::send(pairFd, toPair.data(), toPair.size(), MSG_NOSIGNAL);
      if (n > 0) {
        toPair.erase(0, static_cast<size_t>(n));
        progress = true;
      } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        pairEvents |= POLLOUT;
      } else {
        return;
      }
    }
    if (pairOpen && toPeer.size() < pumpCap) {
      ssize_t n = ::recv(pairFd, buf, sizeof buf, 0);
      if (n > 0) {
        toPeer.append(buf, static_cast<size_t>(n));
        progress = true;
      } else if (n == 0) {
        pairOpen = false;
        progress = true;
      } else if (errno == EAGAIN || errno == EINTR) {
        pairEvents |= POLLIN;
      } else {
        return;
      }
    }
    if (progress) continue;
    int timeout = -1;
    if (dropping) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(dropAt - Clock::now()).count();
      if (left <= 0) return;
      timeout = static_cast<int>(left);
    }
    pollfd p[2] = {{tlsFd, tlsEvents, 0}, {pairFd, pairEvents, 0}};
    if (::poll(p, 2, timeout) < 0 && errno != EINTR) return;
  }
}

}  // namespace

errors::Result<std::string> setUpTLS(const std::string& certFile,
                                               const std::string& keyFile) {
  using errors::Error;
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr) return Error("tls: " + opensslReason("no context"));
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // Miners may hang up without a close_notify: that is the end of the connection.
  SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  if (!certFile.empty()) {
    if (SSL_CTX_use_certificate_chain_file(ctx, certFile.c_str()) != 1)
      return Error("tls: cannot read the certificate " + certFile + ": " + opensslReason("?"));
    if (SSL_CTX_use_PrivateKey_file(ctx, keyFile.c_str(), SSL_FILETYPE_PEM) != 1)
      return Error("tls: cannot read the key " + keyFile + ": " + opensslReason("?"));
    if (SSL_CTX_check_private_key(ctx) != 1)
      return Error("tls: the key does not match the certificate");
  } else if (!selfSigned(ctx)) {
    return Error("tls: cannot make a self-signed certificate: " + opensslReason("?"));
  }
  serverCtx = ctx;
  return fingerprintOf(SSL_CTX_get0_certificate(ctx));
}

void serveTLS(Pool& pool, int fd) {
  const std::string peer = peerName(fd);
  const auto start = Clock::now();
  SSL* ssl = SSL_new(serverCtx);
  if (ssl == nullptr || SSL_set_fd(ssl, fd) != 1) {
    SSL_free(ssl);
    ::close(fd);
    return;
  }
  setNonBlocking(fd);
  std::string failed;
  for (;;) {
    int r = SSL_accept(ssl);
    if (r == 1) break;
    short w = wants(ssl, r);
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(start + handshakeTimeout - Clock::now());
    if (w == 0 || left.count() <= 0) {
      failed = w == 0 ? opensslReason("connection closed") : "timed out";
      break;
    }
    pollfd p{fd, w, 0};
    ::poll(&p, 1, static_cast<int>(left.count()));
  }
  if (failed.empty()) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) == 0) {
      setNonBlocking(sv[0]);
      try {
        std::thread([&pool, lineFd = sv[1], peer] { serveLineFrom(pool, lineFd, peer, "tls"); })
            .detach();
        const int drop = dropAfterSeconds();
        pump(ssl, fd, sv[0], start + std::chrono::seconds(drop), drop > 0);
      } catch (const std::system_error&) {
        ::close(sv[1]);
      }
      ::close(sv[0]);  // the line server sees the end and says so
    }
  } else {
    say("tls handshake failed from %s: %s", peer.c_str(), failed.c_str());
  }
  SSL_free(ssl);
  ::close(fd);
}

}  // namespace testpool
