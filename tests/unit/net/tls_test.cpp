#include "net/tls.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "net/net.h"
#include "net/wait.h"

namespace tarnwick {
namespace {

using namespace std::chrono_literals;

// A TLS server on one end of a socket pair, with a self-signed certificate made here: it
// echoes every byte until the client goes.
class EchoServer {
 public:
  EchoServer() {
    ctx_ = SSL_CTX_new(TLS_server_method());
    // The client goes without a close_notify; an alert written back would raise SIGPIPE here.
    SSL_CTX_set_options(ctx_, SSL_OP_IGNORE_UNEXPECTED_EOF);
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("echo"), -1, -1, 0);
    X509_set_issuer_name(cert, X509_get_subject_name(cert));
    X509_set_pubkey(cert, key);
    X509_sign(cert, key, EVP_sha256());
    SSL_CTX_use_certificate(ctx_, cert);
    SSL_CTX_use_PrivateKey(ctx_, key);
    unsigned len = 0;
    X509_digest(cert, EVP_sha256(), fp_.data(), &len);
    X509_free(cert);
    EVP_PKEY_free(key);
  }
  ~EchoServer() {
    if (thread_.joinable()) thread_.join();
    SSL_CTX_free(ctx_);
  }

  // The client's end of a new pair, whose other end this server serves.
  std::unique_ptr<Conn> connect() {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv) != 0) return nullptr;
    int server = sv[1];
    ::fcntl(server, F_SETFL, 0);  // the server side blocks
    thread_ = std::thread([this, server] {
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, server);
      if (SSL_accept(ssl) == 1) {
        char buf[4096];
        for (int n; (n = SSL_read(ssl, buf, sizeof buf)) > 0;)
          if (SSL_write(ssl, buf, n) != n) break;
      }
      SSL_free(ssl);
      ::close(server);
    });
    return std::make_unique<Conn>(sv[0]);
  }
  const Fingerprint& fingerprint() const { return fp_; }

 private:
  SSL_CTX* ctx_;
  Fingerprint fp_{};
  std::thread thread_;
};

TEST(TLS, FingerprintsAndTheirText) {
  auto fps = parseFingerprints(std::string(62, 'a') + "0F," + "ab:" + std::string(62, 'C'));
  ASSERT_TRUE(fps.ok()) << fps.error().message();
  ASSERT_EQ(fps.value().size(), 2u);
  std::string want;
  for (int i = 0; i < 31; ++i) want += "AA:";
  EXPECT_EQ(fingerprintText(fps.value()[0]), want + "0F");
  EXPECT_EQ(fps.value()[1][0], 0xab);
  EXPECT_EQ(fps.value()[1][31], 0xcc);
  EXPECT_EQ(tlsLoginText("TLSv1.3", fps.value()[0]),
            "tls: TLSv1.3, certificate sha256 " + want + "0F");
}

// A peer that never answers: the handshake ends at the stop or at its deadline, whichever
// comes first.
TEST(TLS, HandshakeEndsAtTheStopOrTheDeadline) {
  struct {
    bool stopFirst;
    std::chrono::milliseconds timeout;
    const char* error;
  } cases[] = {
      {true, 60s, "tls handshake with peer:1: stopped"},
      {false, 1s, "tls handshake with peer:1: timed out after 1s"},
  };
  for (const auto& c : cases) {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
    Event stop;
    if (c.stopFirst) stop.close();
    auto got = startTLS(std::make_unique<Conn>(sv[0]), "peer", "peer:1",
                        TLSConfig{{Fingerprint{}}}, c.timeout, stop.fd());
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), c.error);
    ::close(sv[1]);
  }
}

TEST(TLS, PinnedStreamCarriesLinesBothWaysAndKeepsTheStop) {
  EchoServer server;
  Event stop;
  auto got = startTLS(server.connect(), "echo", "echo:1", TLSConfig{{server.fingerprint()}}, 10s,
                      stop.fd());
  ASSERT_TRUE(got.ok()) << got.error().message();
  TLSConn& tls = *got.value();
  EXPECT_EQ(tls.leaf(), server.fingerprint());
  EXPECT_TRUE(tls.version() == "TLSv1.3" || tls.version() == "TLSv1.2") << tls.version();

  // One thread writes while another reads, as the submitter and the session do: lines far
  // longer than a TLS record and than the reader's buffer come back whole and in order.
  LineReader reader(tls, 1000, 1 << 20, stop.fd());
  constexpr int lines = 200;
  std::thread writer([&] {
    for (int i = 0; i < lines; ++i) {
      std::string line = std::to_string(i) + std::string(40000 + i, 'x') + "\n";
      if (tls.writeAll(line, Clock::now() + 10s, nullptr)) return;
    }
  });
  for (int i = 0; i < lines; ++i) {
    auto line = reader.readLine(Clock::now() + 10s);
    ASSERT_TRUE(line.ok()) << line.error().message();
    ASSERT_EQ(line.value(), std::to_string(i) + std::string(40000 + i, 'x'));
  }
  writer.join();

  auto quiet = reader.readLine(Clock::now() + 100ms);
  ASSERT_FALSE(quiet.ok());
  EXPECT_EQ(quiet.error().message(), "read: no whole line within the read deadline");
  std::thread stopper([&] { stop.close(); });
  auto stopped = reader.readLine(Clock::now() + 30s);
  stopper.join();
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error().message(), "read: stopped");
  tls.shutdownBoth();
}

}  // namespace
}  // namespace tarnwick
