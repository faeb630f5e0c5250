// The process's one io_context. Every task is a coroutine spawned on it; main runs it on one thread per
// core (KIV_THREADS overrides the count). Tests run it themselves.
#pragma once

#include <sys/resource.h>

#include <boost/asio/io_context.hpp>

namespace kiv {

inline boost::asio::io_context& IoContext() {
  static boost::asio::io_context ctx;
  return ctx;
}

// A server holds one descriptor per connection: take every descriptor the hard limit allows.
inline void RaiseDescriptorLimit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    (void)setrlimit(RLIMIT_NOFILE, &rl);
  }
}

}  // namespace kiv
