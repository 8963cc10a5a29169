/*
 * Tests TLS streams over local socket pairs, with certificates made in memory, so no network or
 * certificate files are needed. StartTLS is tried as a client against an OpenSSL echo thread,
 * against a silent peer and against the project's own AcceptTLS. The server's SHA-256 certificate
 * fingerprint is what the client pins, so it travels from KeyPair into the client's TLSConfig.
 * Each handshake needs its two ends to run at once, so a successful one has its server in a
 * thread, which is joined before the results it wrote are read.
 */
#include "net/tls.h"

#include <fcntl.h>
#include <gtest/gtest.h>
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

namespace tarnwick::net {
namespace {

using namespace std::chrono_literals;

// A self-signed certificate named "echo" and its key, made here.
struct KeyPair {
  // The member initialisers have already made key and cert when this body runs. The order inside
  // matters: every field and the public key must be set before signing, and the digest comes last
  // because it covers the signature too.
  KeyPair() {
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    // Valid from one hour ago to one hour ahead, so a small clock step during the test does not
    // matter.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("echo"), -1, -1, 0);
    // Issuer equal to subject, together with signing by its own key, makes the certificate
    // self-signed.
    X509_set_issuer_name(cert, X509_get_subject_name(cert));
    X509_set_pubkey(cert, key);
    X509_sign(cert, key, EVP_sha256());
    unsigned len = 0;
    X509_digest(cert, EVP_sha256(), fp.data(), &len);
  }
  ~KeyPair() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  Fingerprint fp{};
};

// A TLS server on one end of a socket pair, with a self-signed certificate made here: it
// echoes every byte until the client goes.
class EchoServer {
 public:
  EchoServer() {
    ctx_ = SSL_CTX_new(TLS_server_method());
    // The client goes without a close_notify; an alert written back would raise SIGPIPE here.
    SSL_CTX_set_options(ctx_, SSL_OP_IGNORE_UNEXPECTED_EOF);
    // The pair dies at the end of this constructor. The context holds its own references to the
    // certificate and key, and the fingerprint is copied out.
    KeyPair pair;
    SSL_CTX_use_certificate(ctx_, pair.cert);
    SSL_CTX_use_PrivateKey(ctx_, pair.key);
    fp_ = pair.fp;
  }
  ~EchoServer() {
    // Joins before the context is freed, as the thread uses ctx_. The thread leaves its read loop
    // only once the client's end is gone, so the client must be destroyed or shut down first.
    if (thread_.joinable()) thread_.join();
    SSL_CTX_free(ctx_);
  }

  // The client's end of a new pair, whose other end this server serves.
  std::unique_ptr<Conn> connect() {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv) != 0) return nullptr;
    int server = sv[1];
    ::fcntl(server, F_SETFL, 0);  // the server side blocks
    // Call connect() once per server: assigning over a thread that is still joinable would
    // terminate the process.
    thread_ = std::thread([this, server] {
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, server);
      if (SSL_accept(ssl) == 1) {
        char buf[4096];
        // Each piece is written back before the next is read, so a client that sends much without
        // reading will stall both sides.
        for (int n; (n = SSL_read(ssl, buf, sizeof buf)) > 0;)
          if (SSL_write(ssl, buf, n) != n) break;
      }
      SSL_free(ssl);
      ::close(server);
    });
    return std::make_unique<Conn>(UniqueFd(sv[0]));
  }
  const Fingerprint& fingerprint() const { return fp_; }

 private:
  SSL_CTX* ctx_;
  Fingerprint fp_{};
  std::thread thread_;
};

TEST(TLS, FingerprintsAndTheirText) {
  // Two forms in one list: 62 digits "a" plus "0F" make 64 hex digits, or 32 bytes, without
  // colons; the second has one colon and upper-case digits.
  auto fps = ParseFingerprints(std::string(62, 'a') + "0F," + "ab:" + std::string(62, 'C'));
  ASSERT_TRUE(fps.ok()) << fps.error().message();
  ASSERT_EQ(fps.value().size(), 2u);
  std::string want;
  // The 62 digits are 31 bytes of 0xaa, each printed as "AA:", and the last byte 0x0f follows
  // without a colon.
  for (int i = 0; i < 31; ++i) want += "AA:";
  EXPECT_EQ(FingerprintText(fps.value()[0]), want + "0F");
  EXPECT_EQ(fps.value()[1][0], 0xab);
  EXPECT_EQ(fps.value()[1][31], 0xcc);
  EXPECT_EQ(TLSLoginText("TLSv1.3", fps.value()[0]),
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
    Event stop = Event::make().value();
    // Closed before the handshake starts, so the stop is already visible and the 60s limit is
    // never reached.
    if (c.stopFirst) stop.close();
    auto got = StartTLS(std::make_unique<Conn>(UniqueFd(sv[0])), "peer", "peer:1",
                        TLSConfig{{Fingerprint{}}}, c.timeout, stop.fd());
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), c.error);
    ::close(sv[1]);
  }
}

TEST(TLS, PinnedStreamCarriesLinesBothWaysAndKeepsTheStop) {
  // Declared before the client stream, so destroyed after it: the join in its destructor needs the
  // client gone.
  EchoServer server;
  Event stop = Event::make().value();
  auto got = StartTLS(server.connect(), "echo", "echo:1", TLSConfig{{server.fingerprint()}}, 10s,
                      stop.fd());
  ASSERT_TRUE(got.ok()) << got.error().message();
  TLSConn& tls = *got.value();
  EXPECT_EQ(tls.leaf(), server.fingerprint());
  EXPECT_TRUE(tls.version() == "TLSv1.3" || tls.version() == "TLSv1.2") << tls.version();

  // One thread writes while another reads, as the submitter and the session do: lines far
  // longer than a TLS record and than the reader's buffer come back whole and in order.
  LineReader reader(tls, 1000, 1 << 20, stop.fd());
  constexpr int kLines = 200;
  // About 8 MB goes through the echo, more than socket buffers are expected to hold, so writing it
  // all before reading could block for good.
  std::thread writer([&] {
    for (int i = 0; i < kLines; ++i) {
      std::string line = std::to_string(i) + std::string(40000 + i, 'x') + "\n";
      if (tls.writeAll(line, Clock::now() + 10s, nullptr)) return;
    }
  });
  for (int i = 0; i < kLines; ++i) {
    auto line = reader.readLine(Clock::now() + 10s);
    ASSERT_TRUE(line.ok()) << line.error().message();
    ASSERT_EQ(line.value(), std::to_string(i) + std::string(40000 + i, 'x'));
  }
  writer.join();

  // Every echoed line has been read, so nothing is left and this read must run into its deadline.
  // The same reader is then used again for the stop.
  auto quiet = reader.readLine(Clock::now() + 100ms);
  ASSERT_FALSE(quiet.ok());
  EXPECT_EQ(quiet.error().message(), "read: no whole line within the read deadline");
  // The close may land before or during the read; both must give the same outcome, well before the
  // 30s deadline.
  std::thread stopper([&] { stop.close(); });
  auto stopped = reader.readLine(Clock::now() + 30s);
  stopper.join();
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error().message(), "read: stopped");
  tls.shutdownBoth();
}

// The server side: a pinned client's lines come back through a stream made by AcceptTLS, and a
// handshake that cannot succeed is named by its peer and its reason.
TEST(TLS, ServerSideServesAPinnedClientAndNamesFailedHandshakes) {
  KeyPair pair;
  auto server = TLSServer::fromKeyPair(pair.cert, pair.key);
  ASSERT_TRUE(server.ok()) << server.error().message();
  EXPECT_EQ(server.value()->fingerprint(), pair.fp);

  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
  std::string served;
  // The descriptor is copied into the lambda because sv is filled again further down. The thread
  // alone writes served until the join.
  std::thread serving([&, fd = sv[1]] {
    auto tls =
        AcceptTLS(std::make_unique<Conn>(UniqueFd(fd)), *server.value(), "client:1", 10s, -1);
    if (!tls.ok()) {
      served = tls.error().message();
      return;
    }
    LineReader reader(*tls.value(), 100, 1 << 20);
    auto line = reader.readLine(Clock::now() + 10s);
    served = line.ok() ? line.value() : line.error().message();
    if (line.ok()) tls.value()->writeAll(line.value() + " back\n", Clock::now() + 10s, nullptr);
  });
  auto client = StartTLS(std::make_unique<Conn>(UniqueFd(sv[0])), "echo", "echo:1",
                         TLSConfig{{pair.fp}}, 10s, -1);
  ASSERT_TRUE(client.ok()) << client.error().message();
  // writeAll gives a value that tests false on success, hence the negation.
  ASSERT_TRUE(
      !client.value()->writeAll(std::string(5000, 'l') + "\n", Clock::now() + 10s, nullptr));
  LineReader reader(*client.value(), 100, 1 << 20);
  auto back = reader.readLine(Clock::now() + 10s);
  serving.join();
  EXPECT_EQ(served, std::string(5000, 'l'));
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(back.value(), std::string(5000, 'l') + " back");

  struct {
    const char* name;
    std::string clientSays;
    bool hangUp;  // the client closes its end after it; else it stays silent
    bool stopFirst;
    std::chrono::milliseconds timeout;
    const char* error;
  } cases[] = {
      {"plain text", "GET / HTTP/1.0\r\n\r\n", true, false, 10s,
       "tls handshake failed from client:1: http request"},
      {"hang-up", "", true, false, 10s, "tls handshake failed from client:1: connection closed"},
      {"silence", "", false, false, 200ms, "tls handshake failed from client:1: timed out"},
      {"stop", "", false, true, 10s, "tls handshake failed from client:1: stopped"},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
    // The bytes wait in the socket before the server begins its handshake; for an empty string,
    // send returns 0 and the check still holds.
    ASSERT_EQ(::send(sv[0], c.clientSays.data(), c.clientSays.size(), 0),
              static_cast<ssize_t>(c.clientSays.size()));
    // Only the sending direction is shut, so the server reads clientSays and then end of file,
    // while sv[0] stays open until the end of the round.
    if (c.hangUp) ::shutdown(sv[0], SHUT_WR);
    Event stop = Event::make().value();
    if (c.stopFirst) stop.close();
    auto got = AcceptTLS(std::make_unique<Conn>(UniqueFd(sv[1])), *server.value(), "client:1",
                         c.timeout, stop.fd());
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.error().message(), c.error) << c.name;
    ::close(sv[0]);
  }
}

TEST(TLS, ServerFilesThatCannotBeReadAreNamedWithTheReason) {
  auto got = TLSServer::fromFiles("/nonexistent/cert.pem", "/nonexistent/key.pem");
  ASSERT_FALSE(got.ok());
  const std::string& msg = got.error().message();
  // rfind with position 0 can match only at the start, so this is a prefix test. Both paths are
  // missing, and the error names the certificate.
  EXPECT_EQ(msg.rfind("tls: cannot read the certificate /nonexistent/cert.pem: ", 0), 0u) << msg;
  EXPECT_NE(msg.find("No such file or directory"), std::string::npos) << msg;
}

}  // namespace
}  // namespace tarnwick::net
