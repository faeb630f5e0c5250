#include "server/tls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cerrno>
#include <climits>
#include <system_error>

namespace kiv::server {
namespace {

// The TLS 1.2 suites of Mozilla's "intermediate" profile: forward secrecy and AEAD only. TLS 1.3 keeps
// OpenSSL's own list, which holds nothing weaker.
constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
    "DHE-RSA-AES128-GCM-SHA256:DHE-RSA-AES256-GCM-SHA384";

// The oldest error on this thread's OpenSSL queue as text, and the queue emptied.
std::string OpenSslError() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown error";
  char text[256];
  ERR_error_string_n(e, text, sizeof text);
  return text;
}

// The write side of every session: a sink that appends to the string the caller set for the call, so a
// session holds no write buffer between calls and its ciphertext goes to the connection's own queue.
int SinkWrite(BIO* bio, const char* data, int len) {
  auto* sink = static_cast<std::string*>(BIO_get_data(bio));
  if (sink == nullptr || len < 0) return -1;
  sink->append(data, size_t(len));
  return len;
}

long SinkCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

int SinkCreate(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

BIO_METHOD* SinkMethod() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "kiv outbox sink");
    if (m != nullptr) {
      BIO_meth_set_write(m, SinkWrite);
      BIO_meth_set_ctrl(m, SinkCtrl);
      BIO_meth_set_create(m, SinkCreate);
    }
    return m;
  }();
  return method;
}

// Points the session's sink at out for one call.
class SinkScope {
 public:
  SinkScope(SSL* ssl, std::string& out) : bio_(SSL_get_wbio(ssl)) { BIO_set_data(bio_, &out); }
  ~SinkScope() { BIO_set_data(bio_, nullptr); }
  SinkScope(const SinkScope&) = delete;
  SinkScope& operator=(const SinkScope&) = delete;

 private:
  BIO* bio_;
};

}  // namespace

void SslFree::operator()(SSL* ssl) const noexcept { SSL_free(ssl); }

Error TlsContext::Load() {
  ERR_clear_error();
  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  if (!ctx) return Error("tls: " + OpenSslError());
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_options(ctx.get(),
                      SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
  // Idle connections give their record buffers back: tens of kilobytes each, tens of thousands of times.
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_RELEASE_BUFFERS);
  // No session tickets: behind a load balancer a node seldom comes back to the instance that issued one,
  // and each would cost every handshake an encryption and a write.
  SSL_CTX_set_num_tickets(ctx.get(), 0);
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_TICKET);
  // Nor a session cache, for the same reason: it would hold up to 20,480 sessions for nothing.
  SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);
  if (SSL_CTX_set_cipher_list(ctx.get(), kTls12Ciphers) != 1) return Error("tls: " + OpenSslError());
  if (SSL_CTX_use_certificate_chain_file(ctx.get(), cert_file_.c_str()) != 1) {
    return Error("tls: certificate file " + cert_file_ + ": " + OpenSslError());
  }
  const std::string mismatch =
      "tls: key file " + key_file_ + " does not match certificate file " + cert_file_;
  if (SSL_CTX_use_PrivateKey_file(ctx.get(), key_file_.c_str(), SSL_FILETYPE_PEM) != 1) {
    if (ERR_GET_REASON(ERR_peek_last_error()) == X509_R_KEY_VALUES_MISMATCH) {
      ERR_clear_error();
      return Error(mismatch);
    }
    return Error("tls: key file " + key_file_ + ": " + OpenSslError());
  }
  if (SSL_CTX_check_private_key(ctx.get()) != 1) {
    ERR_clear_error();
    return Error(mismatch);
  }
  ctx_.Lock()->swap(ctx);
  return Error();
}

SslPtr TlsContext::NewSession(int fd, std::string& why) const {
  std::shared_ptr<SSL_CTX> ctx = *ctx_.Lock();
  if (!ctx) {
    why = "tls: no certificate loaded";
    return nullptr;
  }
  ERR_clear_error();
  // A session keeps a reference to its context: a reload changes only the sessions that follow it.
  SslPtr ssl(SSL_new(ctx.get()));
  BIO* sink = SinkMethod() ? BIO_new(SinkMethod()) : nullptr;
  BIO* source = BIO_new_socket(fd, BIO_NOCLOSE);
  if (!ssl || !sink || !source) {
    BIO_free(sink);
    BIO_free(source);
    why = "tls: " + OpenSslError();
    return nullptr;
  }
  SSL_set_bio(ssl.get(), source, sink);
  SSL_set_accept_state(ssl.get());
  return ssl;
}

TlsRead TlsReadSome(SSL* ssl, char* buf, size_t cap, std::string& sink) {
  SinkScope scope(ssl, sink);
  ERR_clear_error();
  errno = 0;
  int n = SSL_read(ssl, buf, int(cap > INT_MAX ? INT_MAX : cap));
  const int read_errno = errno;
  if (n > 0) return {TlsRead::kBytes, size_t(n), {}};
  switch (SSL_get_error(ssl, n)) {
    case SSL_ERROR_WANT_READ:
      return {TlsRead::kWouldBlock, 0, {}};
    case SSL_ERROR_ZERO_RETURN:
      return {TlsRead::kEnd, 0, "EOF"};
    case SSL_ERROR_SYSCALL:
      if (ERR_peek_error() == 0) {
        if (read_errno == 0) return {TlsRead::kEnd, 0, "EOF"};
        return {TlsRead::kEnd, 0, "read: " + std::system_category().message(read_errno)};
      }
      [[fallthrough]];
    default:
#ifdef SSL_R_UNEXPECTED_EOF_WHILE_READING
      // OpenSSL 3 reports a stream that ends without close_notify as an error; it is the peer gone, as
      // on a plain connection (a node whose process died, a probe that connects and leaves).
      if (ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
        ERR_clear_error();
        return {TlsRead::kEnd, 0, "EOF"};
      }
#endif
      return {TlsRead::kEnd, 0, "tls: " + OpenSslError()};
  }
}

Error TlsSeal(SSL* ssl, std::string_view head, std::string_view payload, std::string& sink) {
  SinkScope scope(ssl, sink);
  ERR_clear_error();
  // One call, so that a frame's header and payload share a record.
  thread_local std::string joined;
  std::string_view plain = head;
  if (!payload.empty()) {
    joined.assign(head);
    joined.append(payload);
    plain = joined;
  }
  size_t written = 0;
  int ok = plain.empty() ? 1 : SSL_write_ex(ssl, plain.data(), plain.size(), &written);
  if (joined.capacity() > 64 * 1024) std::string().swap(joined);
  if (ok != 1) return Error("tls: " + OpenSslError());
  return Error();
}

void TlsCloseNotify(SSL* ssl, std::string& sink) {
  if (!SSL_is_init_finished(ssl)) return;
  SinkScope scope(ssl, sink);
  ERR_clear_error();
  // 0: our alert is written and the peer's is not awaited, as the socket closes next.
  (void)SSL_shutdown(ssl);
  ERR_clear_error();
}

}  // namespace kiv::server
