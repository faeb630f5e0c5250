// gateway-server: the service's WebSocket gateway (listener, handshake, reader tasks, delivery) with
// message handlers and departures that do nothing, for measuring what connections themselves cost.
//
// usage: gateway-server [port=8000] [threads=hardware concurrency]; KIV_TLS_CERT_FILE and
// KIV_TLS_KEY_FILE turn TLS on, as in the service.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/signal_set.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "common/base/runtime.h"
#include "logic/report.h"
#include "model/conn.h"
#include "server/handler.h"
#include "server/receiver.h"
#include "server/ws.h"

namespace kiv::server {
std::map<std::string, HandlerFunc> Handlers;
boost::asio::awaitable<Error> HandleText(std::string, int64_t, Bearer*) { co_return Error(); }
std::optional<Error> HandleTextNow(std::string_view, int64_t, Bearer*) { return std::nullopt; }
Error HandleTextMsg(std::string_view, int64_t) { return Error(); }
void runReceiver() {}
}  // namespace kiv::server

namespace kiv::logic {
boost::asio::awaitable<Error> DisConnect(int64_t) { co_return Error(); }
}  // namespace kiv::logic

int main(int argc, char** argv) {
  int64_t port = argc > 1 ? std::atoll(argv[1]) : 8000;
  int threads =
      argc > 2 ? std::max(1, std::atoi(argv[2])) : int(std::max(1u, std::thread::hardware_concurrency()));
  kiv::RaiseDescriptorLimit();
  // The gateway's part of the service state only: the rest of the service is stubbed out above.
  kiv::model::Cons conns;
  kiv::Slot<kiv::model::Cons>::Binding bind_conns(kiv::model::ConnPool, conns);
  // TLS as the service would have it, when the same two settings are given.
  kiv::server::GatewayOptions options;
  if (const char* cert = std::getenv("KIV_TLS_CERT_FILE")) options.tls_cert_file = cert;
  if (const char* key = std::getenv("KIV_TLS_KEY_FILE")) options.tls_key_file = key;
  kiv::server::GatewayState gateway(options);
  if (gateway.tls.On()) {
    if (kiv::Error err = gateway.tls.Load()) {
      std::fprintf(stderr, "gateway-server: %s\n", err.Text().c_str());
      return 1;
    }
  }
  auto& io = kiv::IoContext();
  boost::asio::co_spawn(io, kiv::server::Serve(port), [&io](std::exception_ptr, kiv::Error err) {
    std::fprintf(stderr, "gateway-server: %s\n", err.Text().c_str());
    io.stop();
  });
  boost::asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code&, int) { std::_Exit(0); });
  std::fprintf(stderr, "gateway-server listening on %lld with %d threads\n", static_cast<long long>(port),
               threads);
  std::vector<std::thread> pool;
  for (int i = 1; i < threads; ++i) pool.emplace_back([&io] { io.run(); });
  io.run();
  for (auto& t : pool) t.join();
  return 0;
}
