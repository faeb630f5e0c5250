#include "logic/report.h"

#include <fmt/printf.h>

#include "common/base/clock.h"
#include "common/base/stdout.h"
#include "dao/master.h"
#include "logic/fd_index.h"
#include "logic/master.h"
#include "util/log.h"

namespace kiv::logic {
namespace {

// A node that started this recently (or claims a start in the future) is not ranked yet.
constexpr int64_t kRankAfterSeconds = 10;

}  // namespace

boost::asio::awaitable<Error> Connect(Node report, int64_t fd) {
  model::Node node;
  node.Id = report.id();
  node.Gid = report.gid();
  node.Isp = report.isp();
  node.Pn = report.pn();
  node.StartAt = report.startat();
  node.Fd = GetFDIndex(fd);
  PrintStdout(fmt::sprintf("88888888 Connect node, id=%s, gid=%s\n", report.id(), report.gid()));
  node.SetNodeTypeAndPart(report.nodetype());

  dao::MasterDao dao;
  // The record and the rank leave together: the rank's ZADD runs after the record's SET either way. With
  // the group's turn taken first, the election's read of the master list leaves with them.
  // Compared without adding to StartAt: a node may claim any start time, the largest ones included.
  const bool rank = node.StartAt < Clock::NowUnix() - kRankAfterSeconds;
  GroupTurn turn = GroupTurn::Take(node.GetNodeIndex().String());
  auto writes = co_await dao.SetNodeInfoAndRank(dao::Context{}, node, dao::kRecordLifetime, rank, bool(turn));
  util::Glog().Infof("node:%s", node.DebugString());
  if (turn) {
    turn.Run(Event{std::move(node), EventTypeConnect}, std::move(writes.masters));
  } else {
    SubmitEvent(Event{std::move(node), EventTypeConnect});
  }
  co_return Error();
}

boost::asio::awaitable<Error> DisConnect(int64_t fd) {
  dao::MasterDao dao;
  auto record = co_await dao.GetNodeInfo(dao::Context{}, GetFDIndex(fd));
  if (!record.Ok()) co_return record.err;
  model::Node node = std::move(*record.value);
  (void)co_await dao.RemoveRank(dao::Context{}, node);
  (void)co_await dao.DelNodeInfo(dao::Context{}, node);
  SubmitEvent(Event{std::move(node), EventTypeClose});
  co_return Error();
}

}  // namespace kiv::logic
