// One bounded HTTP/1.1 exchange with a Nacos server (Boost.Beast over Asio): a fresh connection per
// request, one deadline over resolve, connect, write and read, and a cap on the answer's size.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "common/base/error.h"
#include "common/config/nacos_protocol.h"

namespace kiv::config {

struct HttpCall {
  bool post = false;
  std::string target;  // path and query, already encoded
  std::string body;    // form body of a POST
  std::vector<std::pair<std::string, std::string>> headers;
};

struct HttpAnswer {
  unsigned status = 0;
  std::string body;
};

struct HttpLimits {
  std::chrono::milliseconds deadline{5000};
  size_t body_limit = 4 << 20;
  size_t header_limit = 16 << 10;
};

// Runs on the calling coroutine's executor. Errors (no host, resolve, connect, deadline, oversized or
// malformed answer) come back as text naming the server, never the request target (it may carry a token).
boost::asio::awaitable<Result<HttpAnswer>> HttpRoundTrip(const NacosServer& server, HttpCall call,
                                                         HttpLimits limits);

}  // namespace kiv::config
