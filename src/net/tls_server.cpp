// The server side of TLS (TLSServer, AcceptTLS): one certificate chain for every client, and the
// handshakes that the test pool runs; the client side and the stream are in tls.cpp.
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "net/tls.h"
#include "net/tls_internal.h"

namespace tarnwick::net {

using internal::Digest;

namespace {

// A server context with the settings every server connection shares; null when OpenSSL cannot
// make one.
SSL_CTX* newServerContext() {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr) return nullptr;
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // A client hanging up without a close_notify is the end of the connection; renegotiation
  // would let a read need a write on another thread.
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_IGNORE_UNEXPECTED_EOF);
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  return ctx;
}

}  // namespace

TLSServer::~TLSServer() { SSL_CTX_free(static_cast<SSL_CTX*>(ctx_)); }

errors::Result<std::unique_ptr<TLSServer>> TLSServer::fromFiles(const std::string& certFile,
                                                                const std::string& keyFile) {
  using errors::Error;
  SSL_CTX* ctx = newServerContext();
  if (ctx == nullptr) return Error("tls: " + OpenSSLReason("no context"));
  std::unique_ptr<TLSServer> server(new TLSServer(ctx));
  if (SSL_CTX_use_certificate_chain_file(ctx, certFile.c_str()) != 1)
    return Error("tls: cannot read the certificate " + certFile + ": " + OpenSSLReason("?"));
  if (SSL_CTX_use_PrivateKey_file(ctx, keyFile.c_str(), SSL_FILETYPE_PEM) != 1)
    return Error("tls: cannot read the key " + keyFile + ": " + OpenSSLReason("?"));
  if (SSL_CTX_check_private_key(ctx) != 1)
    return Error("tls: the key does not match the certificate");
  if (!Digest(SSL_CTX_get0_certificate(ctx), server->fp_))
    return Error("tls: no fingerprint of the certificate: " + OpenSSLReason("?"));
  return server;
}

errors::Result<std::unique_ptr<TLSServer>> TLSServer::fromKeyPair(void* cert, void* key) {
  using errors::Error;
  SSL_CTX* ctx = newServerContext();
  if (ctx == nullptr) return Error("tls: " + OpenSSLReason("no context"));
  std::unique_ptr<TLSServer> server(new TLSServer(ctx));
  if (SSL_CTX_use_certificate(ctx, static_cast<X509*>(cert)) != 1 ||
      SSL_CTX_use_PrivateKey(ctx, static_cast<EVP_PKEY*>(key)) != 1 ||
      SSL_CTX_check_private_key(ctx) != 1)
    return Error("tls: cannot use the certificate: " + OpenSSLReason("?"));
  if (!Digest(SSL_CTX_get0_certificate(ctx), server->fp_))
    return Error("tls: no fingerprint of the certificate: " + OpenSSLReason("?"));
  return server;
}

errors::Result<std::unique_ptr<TLSConn>> AcceptTLS(std::unique_ptr<Conn> tcp,
                                                   const TLSServer& server, const std::string& peer,
                                                   std::chrono::milliseconds timeout, int stopFd) {
  const auto deadline = Clock::now() + timeout;
  auto fail = [&](const std::string& why) {
    return errors::Error("tls handshake failed from " + peer + ": " + why);
  };
  std::unique_ptr<SSL, decltype(&SSL_free)> owned(SSL_new(static_cast<SSL_CTX*>(server.ctx_)),
                                                  SSL_free);
  if (!owned) return fail(OpenSSLReason("no TLS connection"));
  SSL* ssl = owned.get();
  const int fd = tcp->fd();
  // Handed over only once the connection is allocated: a failed allocation frees it.
  std::unique_ptr<TLSConn> conn(new TLSConn(std::move(tcp), owned.release()));
  if (!conn->attachSocket()) return fail(OpenSSLReason("cannot use the socket"));
  for (;;) {
    ERR_clear_error();
    int r = SSL_accept(ssl);
    if (r == 1) break;
    int savedErrno = errno;
    int sslError = SSL_get_error(ssl, r);
    if (sslError != SSL_ERROR_WANT_READ && sslError != SSL_ERROR_WANT_WRITE) {
      if (sslError == SSL_ERROR_SYSCALL && savedErrno != 0) {
        ERR_clear_error();
        return fail(std::strerror(savedErrno));
      }
      return fail(OpenSSLReason("connection closed"));
    }
    switch (WaitSocket(fd, sslError == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline, stopFd)) {
      case SocketWait::Ready: break;
      case SocketWait::Stopped: return fail("stopped");
      case SocketWait::TimedOut: return fail("timed out");
      case SocketWait::Failed: return fail(std::strerror(errno));
    }
  }
  conn->version_ = SSL_get_version(ssl);
  return conn;
}

}  // namespace tarnwick::net
