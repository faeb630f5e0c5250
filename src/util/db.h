// The process's store clients and the key builder of the election's Redis layout.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/base/error.h"
#include "common/db/local.h"
#include "common/db/redis.h"

namespace kiv::util {

// Set once by InitDB during start-up; read without a lock afterwards.
extern std::shared_ptr<db::RedisClient> rdb;
extern std::shared_ptr<db::ByteCache> ldb;

// ldb (one-hour entries), then rdb (configuration entry "cluster1"), then "init redis success".
Error InitDB();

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
