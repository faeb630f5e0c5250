// The process's store clients and the key builder of the election's Redis layout.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "common/base/error.h"
#include "common/base/slot.h"
#include "common/db/local.h"
#include "common/db/redis.h"

namespace kiv::util {

// Bound while a Stores object lives (from start-up on, in the service); read without a lock.
extern Slot<db::RedisClient> rdb;
extern Slot<db::ByteCache> ldb;

// The store clients of the service state. Building them binds rdb and ldb, for as long as they live.
class Stores {
 public:
  Stores(std::shared_ptr<db::RedisClient> redis, std::shared_ptr<db::ByteCache> cache)
      : redis_(std::move(redis)),
        cache_(std::move(cache)),
        bind_redis_(rdb, redis_),
        bind_cache_(ldb, cache_) {}

  const std::shared_ptr<db::RedisClient>& redis() const { return redis_; }
  const std::shared_ptr<db::ByteCache>& cache() const { return cache_; }

 private:
  std::shared_ptr<db::RedisClient> redis_;
  std::shared_ptr<db::ByteCache> cache_;
  Slot<db::RedisClient>::Binding bind_redis_;
  Slot<db::ByteCache>::Binding bind_cache_;
};

// ldb (one-hour entries), then rdb (configuration entry "cluster1") on the executor, then "init redis
// success".
Result<std::unique_ptr<Stores>> InitDB(boost::asio::any_io_executor ex);

// Joins the parts with ":": GetRedisKey("rank", "g7:p2") == "rank:g7:p2".
template <class... Parts>
std::string GetRedisKey(const Parts&... parts) {
  std::string key;
  key.reserve((std::string_view(parts).size() + ... + sizeof...(Parts)));
  bool first = true;
  ((key += (first ? "" : ":"), key += std::string_view(parts), first = false), ...);
  return key;
}

// A command's arguments. Build them with this rather than a braced list inside co_await: g++ 12 mishandles
// initializer-list temporaries in coroutine frames.
template <class... Args>
std::vector<std::string> Cmd(Args&&... args) {
  std::vector<std::string> v;
  v.reserve(sizeof...(Args));
  (v.emplace_back(std::forward<Args>(args)), ...);
  return v;
}

}  // namespace kiv::util
