#include "server/receiver.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include "common/base/runtime.h"
#include "dao/master.h"
#include "server/conn.h"
#include "server/task.h"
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

// One per announcement: a slow connection delays only the entries behind it in this list.
DetachedTask Deliver(std::vector<model::NodePublish> nps) {
  GatewayMetrics* stats = GatewayStats();
  try {
    for (const auto& np : nps) {
      if (Error err = handleWrite(np.Fd, model::EncodeRoleMessage(np))) {
        util::Glog().Errorw("write msg error", "err", err);
        if (stats) stats->entries_undeliverable.Inc();
      } else if (stats) {
        stats->entries_delivered.Inc();
      }
    }
  } catch (const std::exception& e) {
    util::Glog().Errorw("write msg error", "err", std::string_view(e.what()));
  }
  co_return;
}

boost::asio::awaitable<void> Relay() {
  auto queue = dao::MasterDao().ForwardMaster(dao::Context{});
  for (;;) {
    auto [ec, nps] = co_await queue->async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) co_return;
    if (GatewayMetrics* stats = GatewayStats()) stats->announcements_received.Inc();
    util::Glog().Infow("receive msg", "ids", log::Lazy{[&] { return IdsField(nps); }});
    Deliver(std::move(nps)).Post(IoContext().get_executor());
  }
}

}  // namespace

void runReceiver() { boost::asio::co_spawn(IoContext(), Relay(), boost::asio::detached); }

}  // namespace kiv::server
