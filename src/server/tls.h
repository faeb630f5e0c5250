// TLS on the node listener (opt-in, KIV_TLS_CERT_FILE and KIV_TLS_KEY_FILE): the server context, reloaded
// on request for new connections, and one connection's TLS state. A connection reads ciphertext straight
// from its socket inside OpenSSL and hands what OpenSSL writes to the connection's own outbox, so the
// gateway's one-write-in-flight queue, its bounds and its deadlines hold for TLS as for plain connections.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "common/base/error.h"
#include "common/base/guarded.h"

using SSL = struct ssl_st;
using SSL_CTX = struct ssl_ctx_st;

namespace kiv::server {

struct SslFree {
  void operator()(SSL* ssl) const noexcept;
};
using SslPtr = std::unique_ptr<SSL, SslFree>;

// The certificate (a PEM chain, leaf first) and key for new connections. TLS 1.2 and 1.3 only, the
// server's cipher preference, no renegotiation; idle connections give their record buffers back.
class TlsContext {
 public:
  // Both empty: TLS is off.
  TlsContext(std::string cert_file, std::string key_file)
      : cert_file_(std::move(cert_file)), key_file_(std::move(key_file)) {}
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;

  bool On() const { return !cert_file_.empty(); }
  // Reads the certificate and key anew; on failure the context in force stays (none before the first).
  Error Load();
  // A server-side session on the current context, reading from fd; nullptr (and why) when none can be made.
  SslPtr NewSession(int fd, std::string& why) const;

 private:
  const std::string cert_file_;
  const std::string key_file_;
  Guarded<std::shared_ptr<SSL_CTX>> ctx_;
};

// What one read of a TLS session gave: n plaintext bytes, nothing until the socket is readable again, or
// the end (with why).
struct TlsRead {
  enum Kind { kBytes, kWouldBlock, kEnd } kind = kEnd;
  size_t n = 0;
  std::string failure;
};

// A session is not thread-safe: its connection calls these under its outbox lock, so that records leave
// in the order they were sealed. sink receives the ciphertext each call produces (handshake messages,
// alerts, sealed frames), for the caller to queue.

// Reads and decrypts into buf, driving the handshake first.
TlsRead TlsReadSome(SSL* ssl, char* buf, size_t cap, std::string& sink);
// Seals head and payload into records.
Error TlsSeal(SSL* ssl, std::string_view head, std::string_view payload, std::string& sink);
// The close_notify alert of an orderly close, into sink; nothing for a session whose handshake never
// finished or that already failed.
void TlsCloseNotify(SSL* ssl, std::string& sink);

}  // namespace kiv::server
