// TLS for the pool connections, with OpenSSL: the line protocol's TLS stream beside the plain
// TCP one, on the client side with certificate pinning by SHA-256 fingerprint (and the same pin
// check for libcurl), and on the server side with one certificate for every client.
#pragma once

#include <array>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors/result.h"
#include "net/net.h"

namespace tarnwick::net {

// The SHA-256 of a certificate in its DER form.
using Fingerprint = std::array<unsigned char, 32>;

// Parses a -tls-fingerprint value: comma-separated fingerprints of 64 hex digits each, any
// letter case, with or without a colon between the byte pairs. Gives the error line (without
// line feed) for a value that holds anything else.
errors::Result<std::vector<Fingerprint>> ParseFingerprints(const std::string& value);

// AB:CD:...: upper-case hex byte pairs joined by colons.
std::string FingerprintText(const Fingerprint& fp);

// "tls: TLSv1.3, certificate sha256 AB:CD:..." for a connection's protocol version and its
// leaf certificate, the line a session logs when it has connected.
std::string TLSLoginText(std::string_view version, const Fingerprint& leaf);

// Whether `bytes`, the first a peer sent, begin as a TLS record does: a record type (20 to 24)
// and a major version of 3.
bool BeginsTLSRecord(std::string_view bytes);

// The reason of the first error in this thread's OpenSSL queue (OpenSSL's reason text, or its
// whole error text where it has none, as for a system error), or `otherwise` when the queue is
// empty. Clears the queue.
std::string OpenSSLReason(const char* otherwise);

// How TLS peers are trusted: with no pins, the chain against the system's CA store and the
// host name; with pins, the leaf certificate's fingerprint being one of them, and nothing else.
struct TLSConfig {
  std::vector<Fingerprint> pins;
};

// A TLS client stream over a TCP connection, TLS 1.2 at least. Reads and writes are
// non-blocking underneath, keep their deadlines and the stop descriptor's reach, and may come
// from two threads at once (one reading, one writing).
class TLSServer;

class TLSConn final : public Stream {
 public:
  ~TLSConn() override;
  TLSConn(const TLSConn&) = delete;
  TLSConn& operator=(const TLSConn&) = delete;

  int fd() const override { return tcp_->fd(); }
  errors::Result<size_t> readSome(char* buf, size_t n, Clock::time_point deadline,
                                  int stopFd) override;
  errors::MaybeError writeAll(std::string_view data, Clock::time_point deadline,
                              size_t* written) override;
  void shutdownBoth() const override { tcp_->shutdownBoth(); }

  // The negotiated protocol ("TLSv1.3") and the peer's leaf certificate fingerprint (all zero
  // on the server side, where clients show no certificate).
  const std::string& version() const { return version_; }
  const Fingerprint& leaf() const { return leaf_; }

 private:
  friend errors::Result<std::unique_ptr<TLSConn>> StartTLS(std::unique_ptr<Conn>,
                                                           const std::string&, const std::string&,
                                                           const TLSConfig&,
                                                           std::chrono::milliseconds, int);
  friend errors::Result<std::unique_ptr<TLSConn>> AcceptTLS(std::unique_ptr<Conn>, const TLSServer&,
                                                            const std::string&,
                                                            std::chrono::milliseconds, int);
  TLSConn(std::unique_ptr<Conn> tcp, void* ssl) : tcp_(std::move(tcp)), ssl_(ssl) {}
  // Puts the socket under the SSL object, through a BIO that never raises SIGPIPE; false when
  // OpenSSL cannot make the BIO.
  bool attachSocket();

  std::unique_ptr<Conn> tcp_;
  void* ssl_;            // SSL*
  void* bio_ = nullptr;  // the state of its socket BIO
  std::mutex mu_;        // one OpenSSL call on the connection at a time; never held while waiting
  std::string version_;
  Fingerprint leaf_{};
};

// Runs the TLS handshake over `tcp` with the peer named `host` (a name or an IP literal, used
// for SNI and the host name check), within `timeout`; `stopFd` readable ends it at once.
// `address` names the peer in error messages. A certificate that is not trusted is an error
// that says why ("certificate verify failed: self-signed certificate", "host name mismatch",
// a fingerprint not pinned, which it names), never a fallback. A handshake that a peer answered
// with anything but TLS says so: " (a plain answer: this endpoint does not speak TLS)".
errors::Result<std::unique_ptr<TLSConn>> StartTLS(std::unique_ptr<Conn> tcp,
                                                  const std::string& host,
                                                  const std::string& address,
                                                  const TLSConfig& config,
                                                  std::chrono::milliseconds timeout, int stopFd);

// The server side of TLS, TLS 1.2 at least: one certificate chain and its private key, for any
// number of handshakes at once.
class TLSServer {
 public:
  // From PEM files: the chain (leaf first) and its private key. The errors name the file and
  // OpenSSL's or the system's reason: "tls: cannot read the certificate FILE: REASON", "tls:
  // cannot read the key FILE: REASON", "tls: the key does not match the certificate".
  static errors::Result<std::unique_ptr<TLSServer>> fromFiles(const std::string& certFile,
                                                              const std::string& keyFile);
  // From a certificate (X509*) and its private key (EVP_PKEY*) in memory; the server keeps
  // references of its own, the caller still frees its ones.
  static errors::Result<std::unique_ptr<TLSServer>> fromKeyPair(void* cert, void* key);
  ~TLSServer();
  TLSServer(const TLSServer&) = delete;
  TLSServer& operator=(const TLSServer&) = delete;

  // The SHA-256 fingerprint of the certificate served.
  const Fingerprint& fingerprint() const { return fp_; }

 private:
  friend errors::Result<std::unique_ptr<TLSConn>> AcceptTLS(std::unique_ptr<Conn>, const TLSServer&,
                                                            const std::string&,
                                                            std::chrono::milliseconds, int);
  explicit TLSServer(void* ctx) : ctx_(ctx) {}
  void* ctx_;  // SSL_CTX*
  Fingerprint fp_{};
};

// Runs the server side of the handshake over `tcp` (non-blocking, as accepted) within
// `timeout`; `stopFd` readable ends it at once. The stream then reads and writes as a client's
// does. The error names the client by `peer`: "tls handshake failed from PEER: REASON", the
// reason being OpenSSL's ("wrong version number"), the system's, "connection closed", "timed
// out" or "stopped".
errors::Result<std::unique_ptr<TLSConn>> AcceptTLS(std::unique_ptr<Conn> tcp,
                                                   const TLSServer& server, const std::string& peer,
                                                   std::chrono::milliseconds timeout, int stopFd);

// The certificate check of one handshake at a time, called back from OpenSSL's verification:
// it notes the peer's leaf fingerprint and, with pins, trusts that fingerprint alone. Installed
// on a libcurl easy handle (OpenSSL backend), it gives https the same pinning; it must then
// outlive the handle's transfers.
class PinCheck {
 public:
  explicit PinCheck(std::vector<Fingerprint> pins) : pins_(std::move(pins)) {}
  PinCheck(const PinCheck&) = delete;
  PinCheck& operator=(const PinCheck&) = delete;

  // Makes every https transfer of the libcurl handle `curl` trust a peer if and only if its
  // leaf certificate's fingerprint is one of the pins, in place of the CA and host name
  // checks. An error when this libcurl cannot take the check: the handle must then not be used
  // for https.
  errors::MaybeError installOnCurl(void* curl);
  // Forgets the last handshake's peer; called before each transfer.
  void reset();
  // The reason the last handshake's peer was refused for a fingerprint that is not pinned,
  // naming that fingerprint; nothing when it was not.
  std::optional<std::string> mismatch() const;
  // The last handshake's leaf fingerprint, when one was seen.
  std::optional<Fingerprint> seen() const;

  // Called from the verification with the leaf fingerprint and OpenSSL's own verdict of the
  // certificate: whether the peer is trusted.
  bool admit(const Fingerprint& fp, bool chainOk);

 private:
  std::vector<Fingerprint> pins_;
  mutable std::mutex mu_;
  std::optional<Fingerprint> seen_;
  bool rejected_ = false;
};

}  // namespace tarnwick::net
