#include "net/tls.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <utility>

#include "common/printable.h"
#include "net/tls_internal.h"

namespace tarnwick::net {

using internal::Digest;

namespace {

// Where the SSL_CTX keeps its PinCheck for the verification callback.
int pinIndex() {
  static const int kIndex = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return kIndex;
}

// Called for every certificate of the chain; the leaf decides. Without a PinCheck (none set, or
// cleared after the handshake) nothing is trusted.
int verifyPeer(int preverifyOk, X509_STORE_CTX* store) {
  auto* ssl =
      static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* check = ssl == nullptr
                    ? nullptr
                    : static_cast<PinCheck*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), pinIndex()));
  Fingerprint fp;
  if (check == nullptr || !Digest(X509_STORE_CTX_get0_cert(store), fp)) {
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  const bool ok = check->admit(fp, preverifyOk == 1);
  if (ok && preverifyOk != 1) X509_STORE_CTX_set_error(store, X509_V_OK);  // pinned
  if (!ok && preverifyOk == 1) X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
  return ok ? 1 : 0;
}

// The reason of the first error in this thread's OpenSSL queue, or `otherwise`.
std::string queuedError(const char* otherwise) {
  unsigned long code = ERR_get_error();
  const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
  ERR_clear_error();
  return reason != nullptr ? reason : otherwise;
}

// The errno of a system error in this thread's OpenSSL queue that says the system ran short of
// descriptors or memory, or 0 for none; the queue is emptied.
int queuedShortage() {
  int shortage = 0;
  while (unsigned long code = ERR_get_error()) {
    if (shortage != 0 || !ERR_SYSTEM_ERROR(code)) continue;
    const int e = ERR_GET_REASON(code);
    if (e == EMFILE || e == ENFILE || e == ENOMEM) shortage = e;
  }
  return shortage;
}

// The system's CA certificates, from where SSL_CTX_set_default_verify_paths takes them
// (OpenSSL's default file, folder and store, or its SSL_CERT_FILE and SSL_CERT_DIR), set up the
// same way but without clearing the errors: when the system refuses to open the file for want
// of a descriptor or of memory, that is the reason given, where OpenSSL's own call would leave
// the store without it and the handshake would fail as if the pool's issuer were unknown. (Any
// open needs a free descriptor, whether its file is there or not, so a shortage shows here,
// before the folder is read during the handshake.) A file that is missing or unreadable for
// any other reason is passed over, as there.
std::optional<std::string> loadSystemCAs(SSL_CTX* ctx) {
  const std::string what = "cannot load the system's CA certificates: ";
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  X509_LOOKUP* file = X509_STORE_add_lookup(store, X509_LOOKUP_file());
  X509_LOOKUP* dir =
      file != nullptr ? X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir()) : nullptr;
  X509_LOOKUP* uri = dir != nullptr ? X509_STORE_add_lookup(store, X509_LOOKUP_store()) : nullptr;
  if (uri == nullptr) return what + queuedError("unknown reason");
  ERR_clear_error();
  if (X509_LOOKUP_load_file(file, nullptr, X509_FILETYPE_DEFAULT) != 1) {
    if (int e = queuedShortage()) return what + std::strerror(e);
  }
  X509_LOOKUP_add_dir(dir, nullptr, X509_FILETYPE_DEFAULT);
  X509_LOOKUP_add_store(uri, nullptr);
  ERR_clear_error();
  return std::nullopt;
}

// What a failed SSL call means for the stream: the poll events to wait for, or an error text
// (empty for the end of the stream).
struct Outcome {
  short events = 0;
  std::optional<std::string> error;
};

Outcome outcomeOf(int sslError, int savedErrno) {
  switch (sslError) {
    case SSL_ERROR_WANT_READ: return {POLLIN, std::nullopt};
    case SSL_ERROR_WANT_WRITE: return {POLLOUT, std::nullopt};
    case SSL_ERROR_ZERO_RETURN: return {0, std::string()};
    case SSL_ERROR_SYSCALL:
      ERR_clear_error();
      return {0, savedErrno == 0 ? std::string() : std::string(std::strerror(savedErrno))};
    default: return {0, queuedError("TLS error")};
  }
}

std::string verifyReason(long result) {
  if (result == X509_V_ERR_HOSTNAME_MISMATCH || result == X509_V_ERR_IP_ADDRESS_MISMATCH)
    return "host name mismatch";
  return std::string("certificate verify failed: ") + X509_verify_cert_error_string(result);
}

// The socket under a connection, for the BIO below.
struct SocketState {
  int fd;
  bool eof = false;
  std::string head;  // the first bytes received, up to kHeadBytes
};

constexpr size_t kHeadBytes = 8;

// OpenSSL's own socket BIO writes with write(2), which raises SIGPIPE on a connection the peer
// has closed; this one sends with MSG_NOSIGNAL, as plain TCP does, and is otherwise the same.
int bioWrite(BIO* b, const char* data, int len) {
  auto* s = static_cast<SocketState*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  ssize_t n = ::send(s->fd, data, static_cast<size_t>(len), MSG_NOSIGNAL);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_write(b);
  return static_cast<int>(n);
}

int bioRead(BIO* b, char* buf, int len) {
  auto* s = static_cast<SocketState*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  ssize_t n = ::recv(s->fd, buf, static_cast<size_t>(len), 0);
  if (n == 0) s->eof = true;
  if (n > 0 && s->head.size() < kHeadBytes)
    s->head.append(buf, std::min(static_cast<size_t>(n), kHeadBytes - s->head.size()));
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_read(b);
  return static_cast<int>(n);
}

long bioCtrl(BIO* b, int cmd, long, void*) {
  switch (cmd) {
    case BIO_CTRL_FLUSH: return 1;
    case BIO_CTRL_EOF: return static_cast<SocketState*>(BIO_get_data(b))->eof ? 1 : 0;
    default: return 0;
  }
}

BIO_METHOD* socketMethod() {
  static BIO_METHOD* const kMethod = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR,
                                 "socket without SIGPIPE");
    if (m != nullptr) {
      BIO_meth_set_write(m, bioWrite);
      BIO_meth_set_read(m, bioRead);
      BIO_meth_set_ctrl(m, bioCtrl);
    }
    return m;
  }();
  return kMethod;
}

}  // namespace

bool internal::Digest(X509* cert, Fingerprint& fp) {
  unsigned len = 0;
  return cert != nullptr && X509_digest(cert, EVP_sha256(), fp.data(), &len) == 1 &&
         len == fp.size();
}

std::string OpenSSLReason(const char* otherwise) {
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

errors::Result<std::vector<Fingerprint>> ParseFingerprints(const std::string& value) {
  std::vector<Fingerprint> out;
  size_t from = 0;
  for (;;) {
    size_t comma = value.find(',', from);
    std::string entry = value.substr(from, comma == std::string::npos ? comma : comma - from);
    std::string hex;
    for (char c : entry)
      if (c != ':') hex.push_back(c);
    Fingerprint fp{};
    bool ok = hex.size() == 2 * fp.size();
    for (size_t i = 0; ok && i < hex.size(); ++i) {
      char c = hex[i];
      int d = c >= '0' && c <= '9'   ? c - '0'
              : c >= 'a' && c <= 'f' ? c - 'a' + 10
              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                     : -1;
      if (d < 0)
        ok = false;
      else
        fp[i / 2] = static_cast<unsigned char>(fp[i / 2] << 4 | d);
    }
    if (!ok)
      return errors::Error("invalid -tls-fingerprint value " + QuoteText(entry) +
                           ": expected a SHA-256 fingerprint of 64 hex digits (colons optional)");
    out.push_back(fp);
    if (comma == std::string::npos) return out;
    from = comma + 1;
  }
}

std::string FingerprintText(const Fingerprint& fp) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char b : fp) {
    if (!out.empty()) out.push_back(':');
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

std::string TLSLoginText(std::string_view version, const Fingerprint& leaf) {
  return "tls: " + std::string(version) + ", certificate sha256 " + FingerprintText(leaf);
}

bool BeginsTLSRecord(std::string_view bytes) {
  return bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) >= 20 &&
         static_cast<unsigned char>(bytes[0]) <= 24 && bytes[1] == 3;
}

bool PinCheck::admit(const Fingerprint& fp, bool chainOk) {
  std::lock_guard<std::mutex> lk(mu_);
  seen_ = fp;
  if (pins_.empty()) return chainOk;
  const bool pinned = std::find(pins_.begin(), pins_.end(), fp) != pins_.end();
  rejected_ = !pinned;
  return pinned;
}

void PinCheck::reset() {
  std::lock_guard<std::mutex> lk(mu_);
  seen_.reset();
  rejected_ = false;
}

std::optional<std::string> PinCheck::mismatch() const {
  std::lock_guard<std::mutex> lk(mu_);
  if (!rejected_ || !seen_) return std::nullopt;
  return "certificate sha256 " + FingerprintText(*seen_) + " is not one of -tls-fingerprint";
}

std::optional<Fingerprint> PinCheck::seen() const {
  std::lock_guard<std::mutex> lk(mu_);
  return seen_;
}

namespace {

CURLcode onCurlContext(CURL*, void* sslCtx, void* check) {
  auto* ctx = static_cast<SSL_CTX*>(sslCtx);
  if (SSL_CTX_set_ex_data(ctx, pinIndex(), check) != 1) return CURLE_SSL_CONNECT_ERROR;
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, verifyPeer);
  return CURLE_OK;
}

}  // namespace

errors::MaybeError PinCheck::installOnCurl(void* curl) {
  auto* h = static_cast<CURL*>(curl);
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  // The context callback hands over the backend's own context, which must be OpenSSL's.
  if (info->ssl_version == nullptr || std::strncmp(info->ssl_version, "OpenSSL", 7) != 0 ||
      curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, onCurlContext) != CURLE_OK ||
      curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, this) != CURLE_OK)
    return errors::Error("-tls-fingerprint needs a libcurl built with OpenSSL");
  // The pin stands in for the CA and the host name checks: libcurl still requires a verified
  // peer, which the callback's verdict makes it.
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
  return std::nullopt;
}

bool TLSConn::attachSocket() {
  auto* state = new SocketState{tcp_->fd(), false, {}};
  bio_ = state;
  BIO* bio = socketMethod() != nullptr ? BIO_new(socketMethod()) : nullptr;
  if (bio == nullptr) return false;
  BIO_set_data(bio, state);
  BIO_set_init(bio, 1);
  SSL_set_bio(static_cast<SSL*>(ssl_), bio, bio);  // the SSL owns it from here
  return true;
}

TLSConn::~TLSConn() {
  SSL_free(static_cast<SSL*>(ssl_));
  delete static_cast<SocketState*>(bio_);
}

errors::Result<size_t> TLSConn::readSome(char* buf, size_t n, Clock::time_point deadline,
                                         int stopFd) {
  auto* ssl = static_cast<SSL*>(ssl_);
  for (;;) {
    // SSL_read first, always: bytes OpenSSL already holds (SSL_pending) never wait for the
    // socket to become readable again.
    int r, err = SSL_ERROR_NONE, savedErrno = 0;
    {
      std::lock_guard<std::mutex> lk(mu_);
      ERR_clear_error();
      r = SSL_read(ssl, buf, static_cast<int>(std::min<size_t>(n, INT_MAX)));
      if (r <= 0) {
        savedErrno = errno;
        err = SSL_get_error(ssl, r);
      }
    }
    if (r > 0) return static_cast<size_t>(r);
    Outcome o = outcomeOf(err, savedErrno);
    if (o.error) {
      if (o.error->empty()) return errors::Error("read: connection closed");
      return errors::Error("read: " + *o.error);
    }
    switch (WaitSocket(fd(), o.events, deadline, stopFd)) {
      case SocketWait::Ready: break;
      case SocketWait::Stopped: return errors::Error("read: stopped");
      case SocketWait::TimedOut: return size_t{0};
      case SocketWait::Failed: return errors::Error(std::string("read: ") + std::strerror(errno));
    }
  }
}

errors::MaybeError TLSConn::writeAll(std::string_view data, Clock::time_point deadline,
                                     size_t* written) {
  auto* ssl = static_cast<SSL*>(ssl_);
  size_t off = 0;
  if (written != nullptr) *written = 0;
  while (off < data.size()) {
    int r, err = SSL_ERROR_NONE, savedErrno = 0;
    {
      std::lock_guard<std::mutex> lk(mu_);
      ERR_clear_error();
      // After a WANT_* the same bytes are offered again, as OpenSSL requires.
      r = SSL_write(ssl, data.data() + off,
                    static_cast<int>(std::min<size_t>(data.size() - off, INT_MAX)));
      if (r <= 0) {
        savedErrno = errno;
        err = SSL_get_error(ssl, r);
      }
    }
    if (r > 0) {
      off += static_cast<size_t>(r);
      if (written != nullptr) *written = off;
      continue;
    }
    Outcome o = outcomeOf(err, savedErrno);
    if (o.error)
      return errors::Error("write: " + (o.error->empty() ? "connection closed" : *o.error));
    switch (WaitSocket(fd(), o.events, deadline, -1)) {
      case SocketWait::Ready: break;
      case SocketWait::Stopped: break;  // never, without a stop descriptor
      case SocketWait::TimedOut: return errors::Error("write: timed out");
      case SocketWait::Failed: return errors::Error(std::string("write: ") + std::strerror(errno));
    }
  }
  return std::nullopt;
}

errors::Result<std::unique_ptr<TLSConn>> StartTLS(std::unique_ptr<Conn> tcp,
                                                  const std::string& host,
                                                  const std::string& address,
                                                  const TLSConfig& config,
                                                  std::chrono::milliseconds timeout, int stopFd) {
  const auto deadline = Clock::now() + timeout;
  // Set once the socket is attached: what the peer sent first.
  const std::string* head = nullptr;
  auto fail = [&](const std::string& why) {
    std::string line = "tls handshake with " + address + ": " + why;
    // A peer that answered the hello with something else (a line, an HTTP status) is no TLS
    // server, whatever OpenSSL made of its bytes.
    if (head != nullptr && !head->empty() && !BeginsTLSRecord(*head))
      line += " (a plain answer: this endpoint does not speak TLS)";
    return errors::Error(line);
  };
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()),
                                                        SSL_CTX_free);
  if (!ctx) return fail(queuedError("no TLS context"));
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  // A pool closing the connection without a close_notify is the end of the stream, as on
  // plain TCP; renegotiation would let a read need a write on the other thread.
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_RENEGOTIATION | SSL_OP_IGNORE_UNEXPECTED_EOF);
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  if (config.pins.empty()) {
    if (auto why = loadSystemCAs(ctx.get())) return fail(*why);
  }
  PinCheck check(config.pins);
  SSL_CTX_set_ex_data(ctx.get(), pinIndex(), &check);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, verifyPeer);

  std::unique_ptr<SSL, decltype(&SSL_free)> owned(SSL_new(ctx.get()), SSL_free);
  if (!owned) return fail(queuedError("no TLS connection"));
  SSL* ssl = owned.get();
  const int fd = tcp->fd();
  // Handed over only once the connection is allocated: a failed allocation frees it.
  std::unique_ptr<TLSConn> conn(new TLSConn(std::move(tcp), owned.release()));
  // The callback must not reach `check` once this function has returned.
  struct Unhook {
    SSL_CTX* c;
    ~Unhook() { SSL_CTX_set_ex_data(c, pinIndex(), nullptr); }
  } unhook{ctx.get()};
  if (!conn->attachSocket()) return fail(queuedError("cannot use the socket"));
  head = &static_cast<SocketState*>(conn->bio_)->head;
  const bool ip = IsIPLiteral(host);
  // Server name indication takes host names only.
  if (!ip && SSL_set_tlsext_host_name(ssl, host.c_str()) != 1)
    return fail(queuedError("bad server name"));
  if (config.pins.empty()) {
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    int set =
        ip ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) : SSL_set1_host(ssl, host.c_str());
    if (set != 1) return fail("cannot check the host name " + host);
  }
  for (;;) {
    ERR_clear_error();
    int r = SSL_connect(ssl);
    if (r == 1) break;
    int savedErrno = errno;
    Outcome o = outcomeOf(SSL_get_error(ssl, r), savedErrno);
    if (o.error) {
      std::string seen;
      if (auto fp = check.seen()) seen = " (certificate sha256 " + FingerprintText(*fp) + ")";
      if (auto pin = check.mismatch()) return fail(*pin);
      long result = SSL_get_verify_result(ssl);
      if (result != X509_V_OK) return fail(verifyReason(result) + seen);
      return fail(o.error->empty() ? "connection closed" : *o.error);
    }
    switch (WaitSocket(fd, o.events, deadline, stopFd)) {
      case SocketWait::Ready: break;
      case SocketWait::Stopped: return fail("stopped");
      case SocketWait::TimedOut: return fail("timed out after " + TimeoutText(timeout));
      case SocketWait::Failed: return fail(std::strerror(errno));
    }
  }
  conn->version_ = SSL_get_version(ssl);
  if (!Digest(SSL_get0_peer_certificate(ssl), conn->leaf_)) return fail("no peer certificate");
  return conn;
}

}  // namespace tarnwick::net
