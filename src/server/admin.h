// The operator's endpoint (opt-in, KIV_ADMIN_ADDR): plain HTTP on its own listener and the same event
// loop as the nodes' connections. /metrics renders the service's figures in Prometheus text format,
// /healthz answers while the loop turns, /readyz tells whether this instance can serve nodes now.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/error.h"
#include "server/service.h"

namespace kiv::server {

// "host:port" or "[v6-address]:port", with a numeric address: the endpoint to listen on. Refuses port 0
// and the nodes' port 8000, which the endpoint must never share.
Result<boost::asio::ip::tcp::endpoint> ParseAdminAddress(std::string_view text);

struct Readiness {
  bool listener = false;      // the node listener accepts connections
  bool redis = false;         // Redis answered a PING recently
  bool subscription = false;  // the announcement subscription is confirmed by the server
  // Local mode elects in memory: its answers need neither Redis nor the subscription.
  bool local_mode = false;
  bool Ready() const { return listener && (local_mode || (redis && subscription)); }
  // {"ready":false,"missing":["redis"]}
  std::string Json() const;
};

class AdminServer {
 public:
  // How often Redis is asked PING, and how recent the last answer must be for /readyz.
  static constexpr std::chrono::seconds kProbePeriod{1};
  static constexpr std::chrono::seconds kProbeWindow{5};

  // loop_threads tells the threads running the event loop now (0 when unknown).
  AdminServer(Service& service, std::string version, std::function<unsigned()> loop_threads = {});
  ~AdminServer();
  AdminServer(const AdminServer&) = delete;
  AdminServer& operator=(const AdminServer&) = delete;

  Error Listen(const boost::asio::ip::tcp::endpoint& at);
  uint16_t Port() const;
  // Starts accepting and probing Redis; both run until Close. Reads the local election settings once, to
  // know whether readiness depends on Redis.
  void Start();
  void Close();

  Readiness Ready() const;
  std::string RenderMetrics() const;
  // The answer to one request: status, content type, body.
  struct Answer {
    int status = 200;
    std::string content_type;
    std::string body;
  };
  Answer Handle(std::string_view method, std::string_view target) const;

  // What the server's coroutines share with it; they may outlive it by a turn of the loop.
  struct Shared;

 private:
  Service& service_;
  std::string version_;
  std::function<unsigned()> loop_threads_;
  std::shared_ptr<Shared> shared_;
  bool local_mode_ = false;
};

}  // namespace kiv::server
