// The process's one io_context. Every task is a coroutine spawned on it; main runs it on one thread per
// core (KIV_THREADS overrides the count). Tests run it themselves.
#pragma once

#include <boost/asio/io_context.hpp>

namespace kiv {

inline boost::asio::io_context& IoContext() {
  static boost::asio::io_context ctx;
  return ctx;
}

}  // namespace kiv
