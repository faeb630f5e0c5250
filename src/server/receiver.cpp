#include "server/receiver.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include <utility>
#include <vector>

#include "common/base/runtime.h"
#include "dao/master.h"
#include "server/conn.h"
#include "server/writer.h"
#include "util/log.h"

namespace kiv::server {
namespace {

boost::json::value IdsField(const std::vector<model::NodePublish>& nps) {
  boost::json::array ids;
  ids.reserve(nps.size());
  for (const auto& np : nps) ids.push_back(boost::json::object{{"Fd", np.Fd}, {"Level", np.Level}});
  return ids;
}

// Announcements in the order they came, each list in its own order. Called by the relay itself, not
// posted as a task of its own: two tasks could run at once on two threads and tell one node its roles in
// the wrong order. Nothing here waits (a full outbox fails that write alone), so no connection holds up
// the entries behind it.
void Deliver(const std::vector<std::vector<model::NodePublish>>& batch) {
  GatewayMetrics* stats = GatewayStats();
  for (const auto& nps : batch) {
    for (const auto& np : nps) {
      // Whatever befalls one entry, the next is still delivered.
      try {
        if (Error err = handleWrite(np.Fd, model::EncodeRoleMessage(np))) {
          util::Glog().Errorw("write msg error", "err", err);
          if (stats) stats->entries_undeliverable.Inc();
        } else if (stats) {
          stats->entries_delivered.Inc();
        }
      } catch (const std::exception& e) {
        util::Glog().Errorw("write msg error", "err", std::string_view(e.what()));
        if (stats) stats->entries_undeliverable.Inc();
      }
    }
  }
}

// Announcements the relay takes at once at most, so that it goes back to waiting now and then.
constexpr size_t kDeliverBatch = 64;

// Waits only for the first announcement of a burst and takes those queued behind it at once: a busy relay
// costs one trip through the scheduler per burst, not one per announcement.
boost::asio::awaitable<void> Relay() {
  auto queue = dao::MasterDao().ForwardMaster(dao::Context{});
  std::vector<std::vector<model::NodePublish>> batch;
  auto take = [&batch](std::vector<model::NodePublish> nps) {
    if (GatewayMetrics* stats = GatewayStats()) stats->announcements_received.Inc();
    util::Glog().Infow("receive msg", "ids", log::Lazy{[&] { return IdsField(nps); }});
    batch.push_back(std::move(nps));
  };
  for (;;) {
    auto [ec, nps] = co_await queue->async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) co_return;
    take(std::move(nps));
    bool open = true;
    while (open && batch.size() < kDeliverBatch &&
           queue->try_receive([&](boost::system::error_code e, std::vector<model::NodePublish> more) {
             if (e) {
               open = false;  // closed: the next wait ends the relay
             } else {
               take(std::move(more));
             }
           })) {
    }
    Deliver(batch);
    batch.clear();
  }
}

}  // namespace

void runReceiver() { boost::asio::co_spawn(IoContext(), Relay(), boost::asio::detached); }

}  // namespace kiv::server
