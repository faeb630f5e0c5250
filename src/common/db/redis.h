// Asynchronous Redis client on Asio: a small pool of connections, each pipelining every command issued
// while a write is in flight; a dedicated subscription connection that re-subscribes after any loss.
// RESP is read and commands are formatted with hiredis; sockets, pool and pub/sub are ours.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/error.h"
#include "common/base/metrics.h"

namespace kiv::db {

// One RESP reply. An error reply from the server is returned as Result::err (its text is the server's
// message), not as a Reply.
struct Reply {
  // kError appears only as an element of an array reply; a top-level error reply is Result::err.
  enum class Type { kNil, kStatus, kInteger, kString, kArray, kError };
  Type type = Type::kNil;
  std::string str;              // kStatus, kString, kError
  int64_t integer = 0;          // kInteger
  std::vector<Reply> elements;  // kArray (elements may be kNil)

  bool IsNil() const { return type == Type::kNil; }
};

// TLS towards the server. The server's certificate is always verified, against ca_file only, and must
// name server_name (or the host of RedisOptions::host); TLS 1.2 is the oldest version offered.
struct RedisTlsOptions {
  bool enabled = false;
  std::string ca_file;    // PEM bundle of the CAs the server's certificate may chain to; required
  std::string cert_file;  // PEM client certificate (chain first) for servers that ask for one; with key_file
  std::string key_file;   // its unencrypted PEM private key
  std::string server_name;  // checked against the certificate and sent as SNI; empty: the host part of host
};

// A primary found through Redis Sentinel instead of a fixed host.
struct RedisSentinelOptions {
  std::string master_name;         // the name the sentinels monitor; empty: no Sentinel
  std::vector<std::string> addrs;  // host:port of each sentinel, asked in this order
  std::string username;            // the sentinels' own AUTH, apart from the data servers'
  std::string password;
};

struct RedisOptions {
  std::string host = "127.0.0.1:6379";  // host:port
  std::string username;                 // with a password: AUTH <username> <password> (an ACL user)
  std::string password;                 // AUTH on every new connection when not empty
  int64_t db = 0;                       // SELECT on every new connection when above 0
  int pool_size = 4;                    // most command connections
  int min_idle_conns = 0;
  std::chrono::seconds idle_timeout{0};             // 0: idle connections are kept
  std::chrono::seconds max_conn_age{0};             // 0: connections are never retired for age
  std::chrono::milliseconds command_timeout{3000};  // deadline of one command, connect included
  std::chrono::milliseconds dial_timeout{1000};
  bool debug = false;  // attach the logging hook (pipelines only)
  RedisTlsOptions tls;
  // At most one of the two below. With sentinel.master_name, host is not used. With cluster, addrs are the
  // seed nodes the slot map is first asked of (host alone when addrs is empty); db must be 0.
  RedisSentinelOptions sentinel;
  bool cluster = false;
  std::vector<std::string> addrs;
  // Every new connection asks ROLE after AUTH and SELECT and is refused unless the server is a primary
  // (set by the Sentinel client: an address the sentinels named may have been demoted since).
  bool require_primary = false;
};

// Hook called around commands and pipelines, as in the configuration's Debug switch.
class Hook {
 public:
  virtual ~Hook() = default;
  virtual void BeforeProcess(const std::vector<std::string>& cmd) { (void)cmd; }
  virtual void AfterProcess(const std::vector<std::string>& cmd, const Reply* reply, const Error& err) {
    (void)cmd, (void)reply, (void)err;
  }
  virtual void BeforeProcessPipeline(const std::vector<std::vector<std::string>>& cmds) { (void)cmds; }
  virtual void AfterProcessPipeline(const std::vector<std::vector<std::string>>& cmds,
                                    const std::vector<Result<Reply>>& replies) {
    (void)cmds, (void)replies;
  }
};

class Subscription;

// What a client has done, for an operator's metrics: commands by name and outcome, how long they took
// (pipelines: each command the whole pipeline's time), and how many subscriptions are confirmed by the
// server right now. Names outside kCommandNames count as "other": a label's values never come from input.
struct RedisStats {
  static constexpr std::array<std::string_view, 12> kCommandNames = {
      "GET",       "SET",  "MGET",    "DEL",  "ZADD", "ZREM", "ZREMRANGEBYRANK",
      "ZREVRANGE", "PING", "PUBLISH", "SCAN", "other"};
  enum Outcome : size_t { kOk, kErrorReply, kFailed, kOutcomes };
  static constexpr std::array<std::string_view, kOutcomes> kOutcomeNames = {"ok", "error_reply", "failed"};

  // The index in kCommandNames of a command's name, in any case.
  static size_t CommandIndex(std::string_view name);
  // kErrorReply for the server's own error answer, kFailed for a failure on this side (no connection, a
  // deadline, a broken stream).
  static Outcome OutcomeOf(const Error& err);
  void Record(std::string_view name, const Error& err, double seconds);

  std::array<std::array<metrics::Counter, kOutcomes>, kCommandNames.size()> commands;
  metrics::Histogram latency{0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01,
                             0.025,  0.05,    0.1,    0.25,  0.5,    1,     2.5};
  metrics::Gauge subscriptions_up;
};

class RedisClient : public std::enable_shared_from_this<RedisClient> {
 public:
  // Makes the client; no connection is opened. The settings are checked and, with TLS on, the CA bundle
  // and the client certificate are loaded here, once, so that a bad setting stops start-up with an
  // error naming it instead of failing every dial later.
  static Result<std::shared_ptr<RedisClient>> New(boost::asio::any_io_executor ex, RedisOptions opts);
  // As New, for settings known to be good (tests, tools): with settings New refuses, every command fails
  // and every subscription stays down with New's error.
  static std::shared_ptr<RedisClient> Create(boost::asio::any_io_executor ex, RedisOptions opts);
  virtual ~RedisClient() = default;

  // Sends one command (each argument one bulk string) and returns its reply; err holds a connection
  // failure, a deadline, or the server's error reply. Never retried. While the server is known to be away
  // (a dial failed and its back-off has not run out) a command that finds no open connection fails at
  // once with "redis: server unreachable (<cause>), retrying in <n>ms".
  virtual boost::asio::awaitable<Result<Reply>> Command(std::vector<std::string> args) = 0;
  // Sends the commands back to back on one connection; one result per command, in order.
  virtual boost::asio::awaitable<std::vector<Result<Reply>>> Pipeline(
      std::vector<std::vector<std::string>> cmds) = 0;

  // Commands that must run in the given order but need nothing of each other's replies: each is one
  // command to the hooks and the metrics (as Command), but they may leave together. The node client sends
  // them back to back on one connection, which saves the round trips between them; the default awaits
  // each Command in turn (a cluster may hold their keys on different primaries).
  virtual boost::asio::awaitable<std::vector<Result<Reply>>> Sequence(
      std::vector<std::vector<std::string>> cmds);
  // PUBLISH channel message, through Command.
  virtual boost::asio::awaitable<Error> Publish(std::string channel, std::string message);
  // Subscribes on a connection of its own, kept up (re-connect with back-off, SUBSCRIBE again) until the
  // subscription is closed. Messages are queued up to queue_capacity; past that, the reader waits. A loss
  // and the confirmation that ends it are logged once each ("redis subscription lost"/"restored").
  virtual std::shared_ptr<Subscription> Subscribe(std::vector<std::string> channels,
                                                  size_t queue_capacity) = 0;

  virtual void AddHook(std::shared_ptr<Hook> hook) = 0;
  virtual const RedisOptions& options() const = 0;
  // Shared with the client's subscriptions, which may outlive it.
  virtual const std::shared_ptr<RedisStats>& stats() const = 0;
  // Closes every connection and fails pending commands; used by tests and tools.
  virtual void Close() = 0;
};

struct Message {
  std::string channel;
  std::string payload;
};

class Subscription {
 public:
  virtual ~Subscription() = default;
  // Next message in arrival order; waits while none is queued. Error only once the subscription is closed.
  virtual boost::asio::awaitable<Result<Message>> Receive() = 0;
  // The next message if one is queued right now; never waits. Lets a reader take what one socket read
  // brought without a trip through the scheduler per message.
  virtual std::optional<Message> TryReceive() = 0;
  virtual void Close() = 0;
};

}  // namespace kiv::db
