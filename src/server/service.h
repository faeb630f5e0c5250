// Everything a running instance holds, in one object that main builds (a test builds its own): the event
// loop it runs on, the connection registry, the store clients, the election's queues and quota, local
// mode's group table and settings, and the gateway's limits and deadline sweeper. Building it binds the
// process-wide names the code reaches them by (ConnPool, rdb, ldb, DefaultMaxMaster, mNodeInfos,
// mSetHuiYuanNum, mMode, Gateway(), DeadlineSweeper::Instance()) to its parts; destroying it unbinds
// them. One lives at a time.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <memory>

#include "common/base/error.h"
#include "common/base/slot.h"
#include "common/db/local.h"
#include "common/db/redis.h"
#include "logic/master.h"
#include "model/conn.h"
#include "server/conn.h"
#include "server/handler.h"
#include "util/db.h"

namespace kiv::server {

class Service {
 public:
  // On the process's io_context; the gateway limits as given. The store clients come later (OpenStores
  // or UseStores): the configuration that names them is read after the state exists.
  explicit Service(GatewayOptions gateway = {});
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;
  // Destroy only after the threads running io have ended and its connections are closed.
  ~Service();

  // Makes the clients of the configuration entry "cluster1" and binds rdb and ldb to them.
  Error OpenStores();
  // Adopts clients made elsewhere (a test's own Redis).
  void UseStores(std::shared_ptr<db::RedisClient> redis, std::shared_ptr<db::ByteCache> cache);

  boost::asio::io_context& io;
  model::Cons conns;
  GatewayState gateway;
  logic::ElectionState election;
  LocalState local;
  std::unique_ptr<util::Stores> stores;

 private:
  Slot<model::Cons>::Binding bind_conns_;
};

}  // namespace kiv::server
