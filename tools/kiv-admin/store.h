// kiv-admin's Redis access. A tool reads one thing after another on one connection, so this uses
// hiredis's blocking API (already a dependency) rather than the service's asynchronous client: every
// wait is bounded by a socket timeout, and a subscription is a plain read loop that polls for a stop.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/base/error.h"
#include "common/db/redis.h"

namespace kiv::admin {

struct Endpoint {
  std::string host;  // name or address
  int port = 6379;
  std::string password;  // AUTH when not empty
  int64_t db = 0;        // SELECT when above 0
  std::string Shown() const { return host + ":" + std::to_string(port); }
};

class Store {
 public:
  // Connects, authenticates and selects the database, each bounded by timeout, which then bounds every
  // command's wait for its reply. Errors read "cannot reach Redis at <host:port>: <cause>".
  static Result<std::unique_ptr<Store>> Connect(const Endpoint& ep, std::chrono::seconds timeout);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // The server's error reply comes back as the error; so does a lost or silent connection, after which
  // every later call fails too.
  Result<db::Reply> Command(const std::vector<std::string>& args);
  // Sends all commands, then reads every reply: one round trip for many keys. The outer error is a
  // connection failure; each command's own error reply stays in its entry.
  Result<std::vector<Result<db::Reply>>> Pipeline(const std::vector<std::vector<std::string>>& cmds);

  // Walks the keyspace with SCAN MATCH pattern COUNT 1000, handing each batch of keys to fn; stops at the
  // first error, fn's or Redis's. Keys may come twice (SCAN's guarantee is at least once).
  Error Scan(const std::string& pattern, const std::function<Error(std::vector<std::string>&)>& fn);
  // The same over one sorted set with ZSCAN: each batch of (member, score).
  struct Scored {
    std::string member;
    int64_t score = 0;
  };
  Error ZScan(const std::string& key, const std::function<Error(std::vector<Scored>&)>& fn);

  // SUBSCRIBE channel; subscribed() once the server confirms it, then message(payload) for each message
  // in arrival order, until stop() returns true (checked at least every 200 ms) or the connection fails.
  Error Listen(const std::string& channel, const std::function<void()>& subscribed,
               const std::function<void(const std::string&)>& message, const std::function<bool()>& stop);

 private:
  Store(void* ctx, Endpoint ep, std::chrono::seconds timeout)
      : ctx_(ctx), ep_(std::move(ep)), timeout_(timeout) {}
  std::string Cause() const;
  Error ConnectionError() const;

  void* ctx_;  // redisContext*
  Endpoint ep_;
  std::chrono::seconds timeout_;
};

// A score as Redis prints it ("1380", "-1", "1e+20") to the nearest integer; 0 when it does not parse.
int64_t ParseScore(const std::string& text);

}  // namespace kiv::admin
