// A deliberately small HTTP client: no keep-alive, no redirects, no chunked uploads. Nacos answers are
// small and rare, so a connection per request keeps failure handling trivial.
#include "common/config/nacos_http.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <fmt/format.h>
#include <memory>

#include "common/base/steady_timer.h"

namespace kiv::config {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// Lives as long as the watchdog may fire: the timer's handler holds it, so it outlives the coroutine
// frame when the exchange ends first.
struct Exchange {
  explicit Exchange(const asio::any_io_executor& ex) : resolver(ex), stream(ex), watchdog(ex) {}
  tcp::resolver resolver;
  beast::tcp_stream stream;
  SteadyTimer watchdog;
  bool timed_out = false;
};

// An IPv6 host gets its brackets back, so host "::1" with port 8848 becomes "[::1]:8848". The
// result is both the Host header and the prefix of every error text.
std::string ServerName(const NacosServer& s) {
  if (s.host.find(':') != std::string::npos) return fmt::format("[{}]:{}", s.host, s.port);
  return fmt::format("{}:{}", s.host, s.port);
}

}  // namespace

asio::awaitable<Result<HttpAnswer>> HttpRoundTrip(const NacosServer& server, HttpCall call,
                                                  HttpLimits limits) {
  const std::string name = ServerName(server);
  // ParseNacosServer accepts the empty text as a server without a host; it is refused here, before
  // any timer or socket exists.
  if (server.host.empty()) co_return Result<HttpAnswer>{{}, Error(fmt::format("{}: empty host", name))};

  auto ex = co_await asio::this_coro::executor;
  auto x = std::make_shared<Exchange>(ex);
  x->watchdog.expires_after(limits.deadline);
  // A cancelled wait arrives with ec set and must leave the exchange alone. On real expiry the
  // flag is set before the resolver and socket are torn down, so the coroutine, once resumed by
  // the aborted step, already sees timed_out.
  x->watchdog.async_wait([x](boost::system::error_code ec) {
    if (ec) return;
    x->timed_out = true;
    x->resolver.cancel();
    beast::error_code ignored;
    x->stream.socket().close(ignored);
  });
  // Common exit of the failed steps. timed_out is looked at first because closing the socket makes
  // the pending step end with an abort error, which would hide that the deadline was the cause.
  auto fail = [&](std::string_view step, const boost::system::error_code& ec) {
    x->watchdog.cancel();
    if (x->timed_out) {
      return Result<HttpAnswer>{
          {}, Error(fmt::format("{}: no answer within {} ms", name, limits.deadline.count()))};
    }
    return Result<HttpAnswer>{{}, Error(fmt::format("{}: {}: {}", name, step, ec.message()))};
  };

  boost::system::error_code ec;
  auto endpoints = co_await x->resolver.async_resolve(server.host, std::to_string(server.port),
                                                      asio::redirect_error(asio::use_awaitable, ec));
  // ec alone is not enough here and after the later steps: a step may have completed with its
  // resumption still queued when the watchdog fires, leaving ec clear on a closed socket.
  if (ec || x->timed_out) co_return fail("resolve", ec);
  co_await x->stream.async_connect(endpoints, asio::redirect_error(asio::use_awaitable, ec));
  if (ec || x->timed_out) co_return fail("connect", ec);

  // 11 is Beast's notation for HTTP/1.1. The target is joined as is, so call.target has to begin
  // with its own slash after a context path such as "/nacos".
  http::request<http::string_body> req{call.post ? http::verb::post : http::verb::get,
                                       server.context_path + call.target, 11};
  req.set(http::field::host, name);
  req.set(http::field::user_agent, "kiv-master");
  req.set(http::field::accept, "*/*");
  req.set(http::field::connection, "close");
  // set() replaces a field of the same name, so a caller's header overrides the defaults above,
  // while the content type of a POST is set later and wins over the caller's.
  for (const auto& [k, v] : call.headers) req.set(k, v);
  if (call.post) {
    req.set(http::field::content_type, "application/x-www-form-urlencoded; charset=utf-8");
    req.body() = std::move(call.body);
  }
  // Derives Content-Length from the body, so it has to come after the body is in place.
  req.prepare_payload();
  co_await http::async_write(x->stream, req, asio::redirect_error(asio::use_awaitable, ec));
  if (ec || x->timed_out) co_return fail("write", ec);

  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // Both limits must be on the parser before the read starts; they are enforced while the bytes
  // come in, not on the finished answer.
  parser.body_limit(limits.body_limit);
  parser.header_limit(static_cast<uint32_t>(limits.header_limit));
  co_await http::async_read(x->stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
  if (ec == http::error::body_limit) {
    x->watchdog.cancel();
    co_return Result<HttpAnswer>{
        {}, Error(fmt::format("{}: answer larger than {} bytes", name, limits.body_limit))};
  }
  if (ec || x->timed_out) co_return fail("read", ec);
  // Without the cancel, the pending handler would keep x, and with it the socket, alive until the
  // deadline.
  x->watchdog.cancel();
  // The answer is already complete, so an error of the shutdown is not looked at.
  x->stream.socket().shutdown(tcp::socket::shutdown_both, ec);
  auto res = parser.release();
  // Any status counts as success at this level: a 403 or 404 is returned as an answer, and the
  // caller has to check status.
  co_return Result<HttpAnswer>{HttpAnswer{res.result_int(), std::move(res.body())}, {}};
}

}  // namespace kiv::config
