// Dial and handshake shared by the pooled and the subscription connections.
#include "common/db/redis_conn.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>

#include "common/base/steady_timer.h"

namespace kiv::db::detail {
namespace asio = boost::asio;
using asio::ip::tcp;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

// Failures come back as an error_code in the result tuple instead of being thrown. The operator||
// races below depend on this: a refused connect or failed lookup finishes the race at once, where
// an exception would leave it waiting for the timer.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

}  // namespace

Error ConnectionError(const boost::system::error_code& ec) {
  return Error("redis: connection lost: " + ec.message());
}

Error ConnectionError(const boost::system::error_code& ec, const Stream& stream, bool answered) {
  if (answered || !stream.client_cert_missing()) return ConnectionError(ec);
  return Error("redis: connection lost: " + ec.message() +
               " (the server asked for a client certificate; certfile and keyfile are not set)");
}

Error ProtocolError(const std::string& why) { return Error("redis: protocol error: " + why); }

// The 7 is the length of "redis: ". A text without that prefix is returned whole.
std::string CauseText(const Error& err) {
  std::string_view text = err.Text();
  if (text.starts_with("redis: ")) text.remove_prefix(7);
  return std::string(text);
}

Endpoint ParseHost(std::string_view text) {
  if (text.empty()) return {"127.0.0.1", "6379"};
  if (text.front() == '[') {
    auto close = text.find(']');
    if (close != std::string_view::npos) {
      // For "[::1]:6380" the bracket closes at index 4, so the host is the 3 characters "::1" and
      // the rest is ":6380". A rest of ":" alone falls through to port 6379.
      std::string host(text.substr(1, close - 1));
      auto rest = text.substr(close + 1);
      if (rest.size() > 1 && rest.front() == ':') return {host, std::string(rest.substr(1))};
      return {host, "6379"};
    }
  }
  // The last colon equals the first only when there is exactly one, which is what the next test
  // relies on.
  auto colon = text.rfind(':');
  // More than one colon without brackets: a bare IPv6 address.
  if (colon == std::string_view::npos || text.find(':') != colon) return {std::string(text), "6379"};
  std::string host(text.substr(0, colon));
  if (host.empty()) host = "127.0.0.1";
  std::string port(text.substr(colon + 1));
  if (port.empty()) port = "6379";
  return {host, port};
}

// The order matters: a server that demands a password refuses SELECT and ROLE until AUTH has
// passed. An empty list means there is no command handshake, and Open then skips it together with
// its timer.
std::vector<std::vector<std::string>> HandshakeCommands(const RedisOptions& opts) {
  std::vector<std::vector<std::string>> cmds;
  if (!opts.password.empty()) {
    if (opts.username.empty()) {
      cmds.push_back({"AUTH", opts.password});
    } else {
      cmds.push_back({"AUTH", opts.username, opts.password});
    }
  }
  if (opts.db > 0) cmds.push_back({"SELECT", std::to_string(opts.db)});
  if (opts.require_primary) cmds.push_back({"ROLE"});
  return cmds;
}

namespace {

asio::awaitable<Error> Dial(Stream& stream, const RedisOptions& opts) {
  if (Error e = stream.setup_error()) co_return e;
  tcp::socket& socket = stream.socket();
  auto ex = socket.get_executor();
  Endpoint ep = ParseHost(opts.host);
  std::string where = ep.host + ":" + ep.port;
  auto dial_error = [&](const std::string& why) { return Error("redis: dial " + where + ": " + why); };

  std::vector<tcp::endpoint> endpoints;
  boost::system::error_code ec;
  // A literal address skips the resolver, so its port has to be converted and range-checked by
  // hand.
  auto addr = asio::ip::make_address(ep.host, ec);
  if (!ec) {
    unsigned long port = 0;
    try {
      port = std::stoul(ep.port);
    } catch (...) {
      // Any value above 65535 would do: text that is no number, or one too large for stoul, then
      // ends in the same "invalid port" as 70000 itself.
      port = 70000;
    }
    if (port > 65535) co_return dial_error("invalid port");
    endpoints.emplace_back(addr, static_cast<unsigned short>(port));
  } else {
    tcp::resolver resolver(ex);
    SteadyTimer timer(ex, opts.dial_timeout);
    auto res = co_await (resolver.async_resolve(ep.host, ep.port, kTuple) || timer.async_wait(kTuple));
    // Index 1 means the timer finished first; operator|| has then cancelled the lookup.
    if (res.index() == 1) co_return dial_error("i/o timeout");
    auto [rec, results] = std::get<0>(std::move(res));
    if (rec) co_return dial_error(rec.message());
    for (const auto& r : results) endpoints.push_back(r.endpoint());
  }

  // The lookup, the connect and the TLS handshake each get a full dial_timeout, so dialing a host
  // name can take several times that value.
  SteadyTimer timer(ex, opts.dial_timeout);
  auto res = co_await (asio::async_connect(socket, endpoints, kTuple) || timer.async_wait(kTuple));
  if (res.index() == 1) {
    socket.close(ec);
    co_return dial_error("i/o timeout");
  }
  auto [cec, endpoint] = std::get<0>(res);
  (void)endpoint;
  if (cec) {
    socket.close(ec);
    co_return dial_error(cec.message());
  }
  // Small commands go out without waiting to be merged. An error here is ignored, since the
  // connection works without the option.
  socket.set_option(tcp::no_delay(true), ec);
  Error tls = co_await stream.Handshake(opts.dial_timeout, ep.host);
  if (tls) stream.Close();
  co_return tls;
}

// A ROLE reply: "master" first for a primary.
Error CheckPrimary(const Reply& role) {
  if (role.type == Reply::Type::kArray && !role.elements.empty() && role.elements[0].str == "master")
    return {};
  std::string what = role.type == Reply::Type::kArray && !role.elements.empty() ? role.elements[0].str : "?";
  return Error("redis: not a primary (role " + what + ")");
}

// Writes the handshake and reads one reply per command; the first error reply is the failure, and
// *refused names its command.
asio::awaitable<Error> Handshake(Stream& stream, const RedisOptions& opts, ReplyReader& reader,
                                 std::string* refused) {
  auto cmds = HandshakeCommands(opts);
  if (cmds.empty()) co_return Error();
  std::string out;
  for (const auto& c : cmds) AppendCommand(out, c);
  // All commands leave in one write, so the handshake costs one round trip however many there are.
  auto [wec, wn] = co_await asio::async_write(stream, asio::buffer(out), kTuple);
  (void)wn;
  if (wec) co_return ConnectionError(wec, stream, false);

  std::array<char, 1024> buf;
  size_t got = 0;
  Error first_error;
  while (got < cmds.size()) {
    Reply reply;
    // Buffered bytes are parsed before the socket is read, because one read may bring several
    // replies, or only part of one.
    auto st = reader.Next(&reply);
    if (st == ReplyReader::Status::kProtocolError) co_return ProtocolError(reader.error());
    if (st == ReplyReader::Status::kReply) {
      ++got;
      auto r = ToResult(std::move(reply));
      // Replies arrive in command order, so reply number got belongs to cmds[got - 1]. With a
      // password, a db above 0 and require_primary, the third reply is checked as ROLE.
      if (r.Ok() && cmds[got - 1][0] == "ROLE") r.err = CheckPrimary(r.value);
      // Later replies are still read after an error but cannot replace it: a SELECT refused
      // because AUTH failed would otherwise hide the real cause.
      if (!r.Ok() && !first_error) {
        first_error = r.err;
        *refused = cmds[got - 1][0];
      }
      continue;
    }
    auto [rec, n] = co_await stream.async_read_some(asio::buffer(buf), kTuple);
    if (rec) co_return ConnectionError(rec, stream, false);
    reader.Feed(buf.data(), n);
  }
  co_return first_error;
}

}  // namespace

asio::awaitable<Error> Open(Stream& stream, const RedisOptions& opts, ReplyReader& reader,
                            std::string* cause) {
  // Drops what the reader still holds from an earlier connection, which would otherwise be taken
  // for handshake replies.
  reader.Reset();
  Error err = co_await Dial(stream, opts);
  if (!err && !HandshakeCommands(opts).empty()) {
    // One command_timeout covers the whole command handshake, not each command.
    SteadyTimer timer(stream.get_executor(), opts.command_timeout);
    std::string refused;
    auto res = co_await (Handshake(stream, opts, reader, &refused) || timer.async_wait(kTuple));
    // Past the deadline the caller's command fails as any late command does.
    err = res.index() == 1 ? Error(std::string(kTimeoutText)) : std::get<0>(res);
    if (err) {
      stream.Close();
      if (cause != nullptr) {
        *cause = res.index() == 1                       ? "AUTH/SELECT/ROLE unanswered: command timed out"
                 : refused.empty() || refused == "ROLE" ? CauseText(err)
                                                        : refused + " refused: " + err.Text();
      }
      co_return err;
    }
  }
  // An error that gets this far comes from Dial, as a failed command handshake has already
  // returned above.
  if (err && cause != nullptr) *cause = CauseText(err);
  co_return err;
}

}  // namespace kiv::db::detail
