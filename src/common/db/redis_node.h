// The client of one Redis server (a pool of pipelined connections and its subscriptions), as the Sentinel
// and Cluster clients use it: the server it talks to can be changed while it runs, and several of them
// can count into one set of statistics.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/base/error.h"
#include "common/db/redis.h"
#include "common/db/redis_stream.h"

namespace kiv::db::detail {

// The hooks of a client: added rarely, read around every command without a lock while there are none.
class HookSet {
 public:
  using List = std::shared_ptr<const std::vector<std::shared_ptr<Hook>>>;
  void Add(std::shared_ptr<Hook> hook);
  // Null while no hook was ever added.
  List Get();

 private:
  std::mutex mu_;
  List hooks_;
  std::atomic<bool> any_{false};
};

class NodeClient : public RedisClient {
 public:
  // Moves the pool to host: every open connection is closed, the commands waiting on them fail with
  // inflight (they may or may not have run; nothing is sent again), new commands dial host, and
  // subscriptions re-subscribe there at once. Ends a Refuse.
  virtual void Retarget(const std::string& host, const Error& inflight) = 0;
  // Until the next Retarget, commands that find no open connection fail at once with why and no new
  // connection is dialed (no server is known to talk to).
  virtual void Refuse(const Error& why) = 0;
  // host:port of the server new connections dial.
  virtual std::string host() const = 0;
};

// A client of opts.host alone (opts.sentinel and opts.cluster are not looked at). stats: shared with
// other clients, or null for its own; tls: loaded settings, or null for plain TCP; refuse: set for a
// client that starts refused (see Refuse).
std::shared_ptr<NodeClient> MakeNodeClient(boost::asio::any_io_executor ex, RedisOptions opts,
                                           std::shared_ptr<TlsClient> tls,
                                           std::shared_ptr<RedisStats> stats = nullptr, Error refuse = {});

// Re-subscribes a subscription made by StartSubscription on host at once: the current connection is
// closed without counting as a loss. Other subscriptions are left alone.
void RetargetSubscription(const std::shared_ptr<Subscription>& sub, const std::string& host);

// The primary's "host:port" from the address and port a sentinel named, or nullopt when they name no
// server (an empty address, a port that is not a number from 1 to 65535).
std::optional<std::string> SentinelPrimaryAddress(const std::string& ip, const std::string& port);

// Sentinel and Cluster clients over node clients (redis_sentinel.cpp, redis_cluster.cpp).
std::shared_ptr<RedisClient> MakeSentinelClient(boost::asio::any_io_executor ex, RedisOptions opts,
                                                std::shared_ptr<TlsClient> tls);
std::shared_ptr<RedisClient> MakeClusterClient(boost::asio::any_io_executor ex, RedisOptions opts,
                                               std::shared_ptr<TlsClient> tls);

}  // namespace kiv::db::detail
