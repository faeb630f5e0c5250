// Choosing a Redis client by name from the server configuration's `redis` list.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/error.h"
#include "common/config/config.h"
#include "common/db/redis.h"

namespace kiv::db {

// One entry of the list under the server configuration's key `redis`. Fields an entry leaves out are 0,
// empty or false.
struct RedisConfig {
  std::string Name;
  std::string Host;      // host:port
  std::string Username;  // with Password: AUTH Username Password (an ACL user); needs Password
  std::string Password;  // empty: no AUTH
  int64_t DB = 0;        // SELECT when above 0
  int64_t MinIdleConns = 0;
  int64_t MaxConnAge = 0;   // seconds
  int64_t IdleTimeout = 0;  // seconds
  int64_t PoolSize = 0;
  bool Debug = false;  // attach a LogHook
  // TLS towards the server (see RedisTlsOptions): CAFile is required with it, CertFile and KeyFile go
  // together, and none of the four may be set without it.
  bool TLS = false;
  std::string CAFile;
  std::string CertFile;
  std::string KeyFile;
  std::string ServerName;
  // A Sentinel-managed primary instead of Host: `sentinel: {masterName, addrs, username, password}`.
  std::string SentinelMasterName;
  std::vector<std::string> SentinelAddrs;
  std::string SentinelUsername;
  std::string SentinelPassword;
  // A cluster: `cluster: true` with seed nodes in Addrs (Host alone when Addrs is empty).
  bool Cluster = false;
  std::vector<std::string> Addrs;
};

// Decodes the value under `redis` (a list of mappings, keys matched without regard to case, numbers
// written as text taken as numbers). No key gives an empty list.
Result<std::vector<RedisConfig>> DecodeRedisConfigs(const config::Configuration& c);

// Client settings from one entry: Host, Username, Password, DB and the TLS settings always; each pool
// setting only when above 0, otherwise the client's default stays.
RedisOptions ToRedisOptions(const RedisConfig& rc);

// The settings of the first entry, in list order, whose Name equals name exactly; the error
// "not found redis db <name>" when none does, or the decoding error.
Result<RedisOptions> ChooseRedisOptions(const config::Configuration& c, std::string_view name);

// Reads the server configuration (anew), chooses the entry named name and makes its client; no
// connection is opened here, but TLS files are read. Settings the client refuses (RedisClient::New) fail
// as "redis entry <name>: <why>". With Debug, a LogHook is attached after the client's other hooks.
Result<std::shared_ptr<RedisClient>> NewRedis(boost::asio::any_io_executor ex, std::string name);

// Logs every command of a pipeline, after it ran, at Info on the library logger as
// "redis:<args joined by blanks>: <error text or reply value>". Single commands are not logged.
class LogHook : public Hook {
 public:
  void AfterProcessPipeline(const std::vector<std::vector<std::string>>& cmds,
                            const std::vector<Result<Reply>>& replies) override;
};

// Text form of one command and its outcome, as LogHook logs it (without the "redis:" prefix). Secrets
// are never shown: AUTH reads "AUTH ***" or "AUTH <username> ***", and HELLO's AUTH password "***".
std::string CommandText(const std::vector<std::string>& args, const Result<Reply>* outcome);

}  // namespace kiv::db
