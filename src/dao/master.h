// The election's Redis layout: node records, rank sets, master lists, the per-group update lock and the
// announcement channel. Holds no state of its own; every command goes through the store clients.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/base/error.h"
#include "common/db/local.h"
#include "common/db/redis.h"
#include "model/node.h"

namespace kiv::dao {

// Request context of a store call. Every caller passes one that never ends, so it carries nothing.
struct Context {};

inline constexpr const char* kAnnounceChannel = "kiv-master";
// A node record lives this long after the node's last report (every report rewrites it).
inline constexpr std::chrono::seconds kRecordLifetime{60};

// The keys of the layout: a connection's record, a group's rank set.
std::string InfoKey(std::string_view fd);
std::string RankKey(std::string_view group);
inline constexpr size_t kAnnounceQueueCapacity = 100;

// The announcement queue: decoded announcements in arrival order, one writer, one reader.
using AnnounceQueue = boost::asio::experimental::concurrent_channel<void(boost::system::error_code,
                                                                         std::vector<model::NodePublish>)>;

class MasterDao {
 public:
  // Uses the process-wide clients util::rdb and util::ldb.
  MasterDao();
  // Explicit clients, so tests can run several "instances" in one process.
  MasterDao(std::shared_ptr<db::RedisClient> rdb, std::shared_ptr<db::ByteCache> ldb);

  static std::string GetMasterKey(std::string_view group);

  boost::asio::awaitable<bool> GetUpdateLock(Context ctx, std::string group) const;
  boost::asio::awaitable<Result<std::vector<std::string>>> GetMaster(Context ctx, std::string group) const;
  boost::asio::awaitable<Error> SetMaster(Context ctx, std::string group, std::vector<std::string> ms) const;
  boost::asio::awaitable<Result<std::optional<model::Node>>> GetNodeInfo(Context ctx, std::string fd) const;
  boost::asio::awaitable<Result<std::vector<model::Node>>> MGetNodeInfo(Context ctx,
                                                                        std::vector<std::string> fds) const;
  boost::asio::awaitable<Error> SetNodeInfo(Context ctx, model::Node node, std::chrono::seconds expire) const;
  // What a report's writes came back with.
  struct ReportWrites {
    Error info;                                               // SetNodeInfo's
    Error rank;                                               // AddRank's
    std::optional<Result<std::vector<std::string>>> masters;  // GetMaster's, when asked for
  };
  // SetNodeInfo, then AddRank when rank is set, then GetMaster of the node's group when read_masters is
  // set, without waiting for one before the next leaves: Redis runs them in this order.
  boost::asio::awaitable<ReportWrites> SetNodeInfoAndRank(Context ctx, const model::Node& node,
                                                          std::chrono::seconds expire, bool rank,
                                                          bool read_masters = false) const;
  boost::asio::awaitable<Error> DelNodeInfo(Context ctx, model::Node node) const;
  boost::asio::awaitable<Error> RemoveRank(Context ctx, model::Node node) const;
  boost::asio::awaitable<Error> RemoveRankRaw(Context ctx, std::string group, std::string v) const;
  boost::asio::awaitable<Error> AddRank(Context ctx, model::Node node) const;
  // Removes every member of the group's rank set from the lowest up to and including the keep-th highest
  // ("zremrangebyrank" 0 -keep), so at most keep - 1 remain.
  boost::asio::awaitable<Error> TrimRank(Context ctx, std::string group, int64_t keep) const;
  // The members ranked 0..last, highest score first ("zrevrange" 0 last): last + 1 at most.
  boost::asio::awaitable<Result<std::vector<std::string>>> TopRank(Context ctx, std::string group,
                                                                   int64_t last) const;

  boost::asio::awaitable<Error> PublishMaster(Context ctx, std::vector<model::NodePublish> nps) const;
  // Subscribes to the announcement channel and starts the forwarding task; the queue it fills.
  std::shared_ptr<AnnounceQueue> ForwardMaster(Context ctx) const;

 private:
  std::shared_ptr<db::RedisClient> rdb_;
  std::shared_ptr<db::ByteCache> ldb_;
};

// Shortest decimal form of a score, no exponent: 1380 -> "1380".
std::string FormatScore(double score);

}  // namespace kiv::dao
