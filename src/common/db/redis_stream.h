// The byte stream under a Redis connection: the TCP socket itself, or TLS over it, chosen once per client.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <variant>

#include "common/base/error.h"
#include "common/db/redis.h"

namespace kiv::db::detail {

// A client's TLS settings, loaded once and shared by all its connections. The context is only read once
// set up (OpenSSL allows sessions to be made from it on any thread). With settings that could not be
// loaded, error says why and every handshake fails with it.
struct TlsClient {
  TlsClient() : context(boost::asio::ssl::context::tls_client) {}
  boost::asio::ssl::context context;
  // What every server's certificate must name (a DNS name or an IP address); empty: each server is checked
  // against the host part of its own address, since a Sentinel's or Cluster's servers are many.
  std::string server_name;
  Error error;
};

// Checks the settings that need no file (tls without ca_file, a certificate without its key, TLS files
// with tls off, a username without a password); the error names the setting.
Error CheckOptions(const RedisOptions& opts);

// The TLS settings of opts loaded (CA bundle, client certificate and key), or nullptr when TLS is off.
// Reads files: for start-up, not for an I/O thread of a running service. The error names the setting and
// the file ("redis: tls: cannot read cafile /etc/x/ca.pem: No such file or directory").
Result<std::shared_ptr<TlsClient>> LoadTls(const RedisOptions& opts);

// Either a bare socket or TLS over one. Each operation takes one branch on which it is instead of a
// virtual call or a type-erased handler, so the plain path costs what a bare socket costs and no
// operation allocates for the choice. Models AsyncReadStream and AsyncWriteStream. One read and one write
// may be in flight at once (a connection's reader and its writer), both on the executor's strand.
class Stream {
 public:
  using executor_type = boost::asio::any_io_executor;
  using Socket = boost::asio::ip::tcp::socket;
  using TlsStream = boost::asio::ssl::stream<Socket>;

  // tls null: plain TCP.
  Stream(const executor_type& ex, std::shared_ptr<TlsClient> tls);

  executor_type get_executor() { return socket().get_executor(); }
  // The TCP socket under the stream, to connect and to set options on.
  Socket& socket();
  bool tls() const { return tls_ != nullptr; }
  // With TLS: the server asked for a client certificate in the handshake and none is configured.
  bool client_cert_missing() const;
  // TLS settings that could not be loaded, which fail every dial before it starts; empty otherwise.
  Error setup_error() const { return tls_ ? tls_->error : Error(); }

  // Closes the socket and, with TLS, starts a fresh session, so the stream can be dialed again.
  void Reset();
  // Closes the socket; operations in flight end with operation_aborted.
  void Close();

  // After the TCP connect to host (the host part of the address dialed): with TLS, the handshake
  // (certificate and name checked) within limit; plain TCP has nothing to do. Fails with
  // "redis: tls handshake: <why>".
  boost::asio::awaitable<Error> Handshake(std::chrono::milliseconds limit, const std::string& host);

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    if (auto* t = std::get_if<TlsStream>(&stream_))
      return t->async_read_some(buffers, std::forward<Token>(token));
    return std::get<Socket>(stream_).async_read_some(buffers, std::forward<Token>(token));
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    if (auto* t = std::get_if<TlsStream>(&stream_))
      return t->async_write_some(buffers, std::forward<Token>(token));
    return std::get<Socket>(stream_).async_write_some(buffers, std::forward<Token>(token));
  }

 private:
  std::shared_ptr<TlsClient> tls_;
  std::variant<Socket, TlsStream> stream_;
  bool spent_ = false;  // the TLS session has had its handshake
};

}  // namespace kiv::db::detail
