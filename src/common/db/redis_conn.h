// What every Redis connection of the client does first, pooled or subscribed: dial the server within the
// dial time-out, the TLS handshake when configured, then AUTH and SELECT when configured, checked before
// anything else goes out.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/error.h"
#include "common/db/redis.h"
#include "common/db/redis_stream.h"
#include "common/db/resp.h"

namespace kiv::db::detail {

// Error texts of failures that are the client's own, not the server's.
inline constexpr std::string_view kClosedText = "redis: client is closed";
inline constexpr std::string_view kTimeoutText = "redis: command timed out";
Error ConnectionError(const boost::system::error_code& ec);
// The same for a failed read or write on stream; before the server answered anything, a server that asked
// for a client certificate the client does not have is named as the likely cause, since TLS 1.3 shows
// its refusal only as an alert or a reset after the handshake.
Error ConnectionError(const boost::system::error_code& ec, const Stream& stream, bool answered);
Error ProtocolError(const std::string& why);

struct Endpoint {
  std::string host;
  std::string port;
};
// "host:port", "[v6]:port", "host" (port 6379); empty means 127.0.0.1:6379.
Endpoint ParseHost(std::string_view text);

// The commands a new connection sends before any other: AUTH when a password is set (AUTH <username>
// <password> with a username), SELECT when db > 0.
std::vector<std::vector<std::string>> HandshakeCommands(const RedisOptions& opts);

// Connects stream (closed on failure), runs the TLS handshake when the stream has TLS, then the command
// handshake; reader is left positioned after the handshake replies. The stream's executor runs everything. A
// refused AUTH or SELECT fails with the server's text; *cause (when given) then names the command too ("AUTH
// refused: WRONGPASS ..."), and otherwise holds the failure's text without the "redis: " prefix, for the log.
boost::asio::awaitable<Error> Open(Stream& stream, const RedisOptions& opts, ReplyReader& reader,
                                   std::string* cause = nullptr);

// A failure's text as the log and the fail-fast error quote it: without the "redis: " prefix.
std::string CauseText(const Error& err);

// A running subscription on a connection of its own; closing the returned handle (or dropping it) ends it.
// stats counts the time the server has confirmed it (subscriptions_up). tls: the client's loaded TLS
// settings, null for plain TCP.
std::shared_ptr<Subscription> StartSubscription(boost::asio::any_io_executor ex, const RedisOptions& opts,
                                                std::vector<std::string> channels, size_t queue_capacity,
                                                std::shared_ptr<RedisStats> stats = nullptr,
                                                std::shared_ptr<TlsClient> tls = nullptr);

}  // namespace kiv::db::detail
