// Local election mode: the group table, the decision for each report and the answer task.
#include "server/local.h"

#include "common/base/clock.h"
#include "common/base/runtime.h"
#include "logic/fd_index.h"
#include "model/node.h"
#include "server/conn.h"
#include "server/handler.h"
#include "server/task.h"
#include "server/writer.h"
#include "util/log.h"

namespace kiv::server {

Slot<NodeInfoTable> mNodeInfos;

namespace {

constexpr int64_t kExpireSeconds = 20;

DetachedTask Answer(int64_t fd, bool master, std::string gid, std::string id, int64_t curMasterCount) {
  try {
    std::string addr = logic::GetFDIndex(fd);
    int64_t quota = mSetHuiYuanNum->load(std::memory_order_relaxed);
    if (master) {
      std::string msg = model::EncodeRoleMessage(model::NodePublish{addr, model::NodeLevelMaster});
      // A failed write is not retried: the node's next report is answered again.
      (void)WriteMsg(fd, msg);
      util::Glog().Infof(
          "88888888 Gid=%s, node id=%s, curMasterCount=%d, mSetHuiYuanNum=%d, Fd=%s, write=%s\n", gid, id,
          curMasterCount, quota, addr, msg);
    } else {
      util::Glog().Infof(
          "88888888 Gid=%s, node id=%s set is salve not send return msg, "
          "curMasterCount=%d, mSetHuiYuanNum=%d, Fd=%s\n",
          gid, id, curMasterCount, quota, addr);
    }
  } catch (const std::exception& e) {
    // Only memory can run out here. The answer is dropped, as after a failed write, and the node's next
    // report is answered again; unlike a failed write, this is worth a line.
    util::Glog().Errorw("answer error", "error", std::string_view(e.what()));
  }
  co_return;
}

}  // namespace

LocalDecision NodeInfoTable::Report(const std::string& gid, const std::string& id, int64_t quota) {
  auto groups = groups_.Lock();
  Group& group = (*groups)[gid];

  // The expired records are exactly the front of byTime; the count of slot holders that survive is the
  // group's count less the expired ones.
  int64_t now = Clock::NowUnix();
  auto young = group.byTime.begin();
  int64_t cur = group.masters;
  for (; young != group.byTime.end() && young->first + kExpireSeconds < now; ++young) {
    if (young->second->info.Master == 1) --cur;
  }
  for (auto it = group.byTime.begin(); it != young;) {
    Record* rec = it->second;
    util::Glog().Infof(
        "88888888 timeout delete Gid=%s, delete node  id=%s, curMasterCount=%d, mSetHuiYuanNum=%d\n", gid,
        rec->info.Id, cur, quota);
    if (rec->info.Master == 1) --group.masters;
    it = group.byTime.erase(it);
    group.nodes.erase(group.nodes.find(rec->info.Id));  // by position: the key lives in the erased node
  }
  util::Glog().Infof("88888888 Connect node, Gid=%s, id=%s, curMasterCount=%d, mSetHuiYuanNum=%d\n", gid, id,
                     cur, quota);

  now = Clock::NowUnix();
  bool master = false;
  if (auto it = group.nodes.find(id); it != group.nodes.end()) {
    Record& rec = it->second;
    if (rec.info.Master != 0) {
      master = true;
    } else if (cur < quota) {
      rec.info.Master = 1;
      ++group.masters;
      master = true;
    }
    rec.info.reportTime = now;
    // Re-keyed in place: the node moves, nothing is allocated. With a clock that only goes forward the
    // hint is right and the insertion constant-time. Within one second the key stands (equal keys may
    // lie in any order).
    if (rec.at->first != now) {
      auto node = group.byTime.extract(rec.at);
      node.key() = now;
      rec.at = group.byTime.insert(group.byTime.end(), std::move(node));
    }
  } else {
    master = cur < quota;
    auto [added, _] = group.nodes.try_emplace(id, Record{nodeInfo{id, gid, master ? 1 : 0, now}, {}});
    Record& rec = added->second;
    rec.at = group.byTime.emplace_hint(group.byTime.end(), now, &rec);
    if (master) ++group.masters;
  }
  return LocalDecision{master, cur};
}

std::optional<nodeInfo> NodeInfoTable::Find(const std::string& gid, const std::string& id) const {
  auto groups = groups_.Lock();
  auto g = groups->find(gid);
  if (g == groups->end()) return std::nullopt;
  auto it = g->second.nodes.find(id);
  if (it == g->second.nodes.end()) return std::nullopt;
  return it->second.info;
}

std::optional<size_t> NodeInfoTable::GroupSize(const std::string& gid) const {
  auto groups = groups_.Lock();
  auto g = groups->find(gid);
  if (g == groups->end()) return std::nullopt;
  return g->second.nodes.size();
}

int64_t NodeInfoTable::SlotsHeld() const {
  auto groups = groups_.Lock();
  int64_t n = 0;
  for (const auto& [gid, group] : *groups) n += group.masters;
  return n;
}

Error NewConnect(const Node& info, int64_t fd) {
  if (info.gid().empty() || info.id().empty()) {
    if (GatewayMetrics* stats = GatewayStats()) stats->refused[GatewayMetrics::kEmptyIdentifier].Inc();
    return Error("gid and id can not be empty");
  }
  LocalDecision d =
      mNodeInfos->Report(info.gid(), info.id(), mSetHuiYuanNum->load(std::memory_order_acquire));
  Answer(fd, d.master, info.gid(), info.id(), d.curMasterCount).Post(IoContext().get_executor());
  return Error();
}

}  // namespace kiv::server
