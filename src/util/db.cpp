#include "util/db.h"

#include "common/db/redis_config.h"
#include "util/log.h"

namespace kiv::util {

Slot<db::RedisClient> rdb;
Slot<db::ByteCache> ldb;

Result<std::unique_ptr<Stores>> InitDB(boost::asio::any_io_executor ex) {
  auto cache = std::make_shared<db::ByteCache>(db::NewByteCache(std::chrono::hours(1)));
  auto client = db::NewRedis(std::move(ex), "cluster1");
  if (!client.Ok()) return {nullptr, client.err};
  // The client exists; it connects on first use, so Redis may still be down here.
  Glog().Infow("init redis success", "name", "cluster1");
  return {std::make_unique<Stores>(std::move(client.value), std::move(cache)), Error()};
}

}  // namespace kiv::util
