#include "server/drain.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <vector>

#include "common/base/steady_timer.h"
#include "logic/master.h"
#include "model/conn.h"
#include "server/conn.h"
#include "util/log.h"

namespace kiv::server {

namespace asio = boost::asio;

asio::awaitable<void> DrainConnections(std::chrono::milliseconds over, std::chrono::milliseconds grace,
                                       std::chrono::milliseconds limit) {
  constexpr std::chrono::milliseconds kTick{20};
  SteadyTimer timer(co_await asio::this_coro::executor);
  const auto start = SteadyClock::now();
  std::vector<std::shared_ptr<WsConn>> conns = DeadlineSweeper::Instance().Snapshot();
  const auto n = int64_t(conns.size());
  std::vector<SteadyClock::time_point> sent(conns.size());
  int64_t next = 0;     // the next connection whose turn comes
  int64_t overdue = 0;  // the connections before this one are past their grace
  util::Glog().Infow("draining connections", "connections", n, "seconds", double(over.count()) / 1000.0);
  for (;;) {
    auto now = SteadyClock::now();
    for (; next < n && now >= start + over * next / n; ++next) {
      WsConn& c = *conns[size_t(next)];
      model::ConnPtr registered = model::ConnPool->Get(c.Fd());
      if (registered.get() == static_cast<model::Connection*>(&c)) {
        c.Drain();
      } else {
        c.Abort(AbortReason::kDrained);  // still in its handshake: nothing to say goodbye with
      }
      sent[size_t(next)] = now;
    }
    // A peer that has not answered its close frame in time is let go all the same.
    for (; overdue < next && now >= sent[size_t(overdue)] + grace; ++overdue) {
      conns[size_t(overdue)]->Abort(AbortReason::kDrained);
      conns[size_t(overdue)].reset();
    }
    // Done when every connection has departed and the elections its departure started have run.
    if (next == n && DeadlineSweeper::Instance().Count() == 0 && logic::PendingEvents() == 0) break;
    if (now >= start + over + limit) {
      util::Glog().Errorw("drain time is up", "connections_left",
                          int64_t(DeadlineSweeper::Instance().Count()), "pending_events",
                          logic::PendingEvents());
      co_return;
    }
    timer.expires_after(kTick);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  util::Glog().Infow("drained", "connections", n, "seconds",
                     std::chrono::duration<double>(SteadyClock::now() - start).count());
}

}  // namespace kiv::server
