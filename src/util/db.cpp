#include "util/db.h"

#include "common/base/runtime.h"
#include "common/db/redis_config.h"
#include "util/log.h"

namespace kiv::util {

std::shared_ptr<db::RedisClient> rdb;
std::shared_ptr<db::ByteCache> ldb;

Error InitDB() {
  ldb = std::make_shared<db::ByteCache>(db::NewByteCache(std::chrono::hours(1)));
  auto client = db::NewRedis(IoContext().get_executor(), "cluster1");
  if (!client.Ok()) return client.err;
  rdb = std::move(client.value);
  // The client exists; it connects on first use, so Redis may still be down here.
  Glog().Infow("init redis success", "name", "cluster1");
  return Error();
}

}  // namespace kiv::util
