/*
 * Sets up an instance in two steps: construction leaves stores null, then OpenStores or UseStores
 * fills it.
 */
#include "server/service.h"

#include <utility>

#include "common/base/runtime.h"

namespace kiv::server {

Service::Service(GatewayOptions gateway_options)
    : io(IoContext()), gateway(gateway_options), bind_conns_(model::ConnPool, conns) {}

Service::~Service() = default;

Error Service::OpenStores() {
  auto made = util::InitDB(io.get_executor());
  if (!made.Ok()) return made.err;
  stores = std::move(made.value);
  return Error();
}

void Service::UseStores(std::shared_ptr<db::RedisClient> redis, std::shared_ptr<db::ByteCache> cache) {
  // The old set is destroyed before the new one is built, so the two never overlap.
  stores.reset();
  stores = std::make_unique<util::Stores>(std::move(redis), std::move(cache));
}

}  // namespace kiv::server
