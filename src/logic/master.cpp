#include "logic/master.h"

#include <yaml-cpp/yaml.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <algorithm>
#include <deque>
#include <mutex>
#include <unordered_map>

#include "common/base/clock.h"
#include "common/base/runtime.h"
#include "util/db.h"
#include "util/log.h"

namespace kiv::logic {

const Error CondErr("cond error");
std::atomic<int64_t> DefaultMaxMaster{0};

namespace {

constexpr int64_t kDefaultQuota = 30;
std::mutex quota_mu;  // serialises the first determination of the quota

// local.huiyuanNum of server-dev.yaml; 0 when the file, the YAML or the key is missing or not an integer.
int64_t ReadQuotaFile() {
  try {
    YAML::Node root = YAML::LoadFile("server-dev.yaml");
    YAML::Node local = root["local"];
    if (!local || !local.IsMap()) return 0;
    YAML::Node n = local["huiyuanNum"];
    if (!n || n.IsNull()) return 0;
    return n.as<int64_t>();
  } catch (const std::exception&) {
    return 0;
  }
}

}  // namespace

int64_t GetMaxMaster(std::string_view) {
  int64_t q = DefaultMaxMaster.load(std::memory_order_acquire);
  if (q != 0) return q;
  std::lock_guard lock(quota_mu);
  q = DefaultMaxMaster.load(std::memory_order_relaxed);
  if (q != 0) return q;
  q = ReadQuotaFile();
  if (q < 0) {
    // A negative quota would admit nobody and reverse the rank trim (deleting the group's ranking).
    util::Glog().Errorf("huiyuanNum %d in server-dev.yaml is negative; using %d masters per group", q,
                        kDefaultQuota);
    q = 0;
  }
  if (q == 0) q = kDefaultQuota;
  DefaultMaxMaster.store(q, std::memory_order_release);
  return q;
}

void ResetMaxMasterForTest() {
  std::lock_guard lock(quota_mu);
  DefaultMaxMaster.store(0);
}

boost::asio::awaitable<Error> MasterEngine::OnEvent(dao::Context ctx, Event ev) const {
  const model::Node& n = ev.Node;
  if (ev.Type == EventTypeClose) {
    std::string group = n.GetNodeIndex().String();
    auto ms = co_await dao_.GetMaster(ctx, group);
    if (!ms.Ok() || ms.value.empty()) co_return Error();
    std::vector<std::string> rest;
    rest.reserve(ms.value.size());
    bool found = false;
    for (auto& m : ms.value) {
      if (m == n.Fd) {
        found = true;
      } else {
        rest.push_back(std::move(m));
      }
    }
    if (found) (void)co_await dao_.SetMaster(ctx, group, std::move(rest));
    co_return Error();
  }
  if (ev.Type != EventTypeConnect) co_return Error();

  std::vector<model::NodePublish> list;
  Error err;
  auto tried = co_await TryMaster(ctx, ev);
  if (tried.err.Ok() && tried.ok) {
    list = std::move(tried.list);
  } else {
    auto selected = co_await Select(ctx, ev);
    list = std::move(selected.value);
    err = selected.err;
    bool named = std::any_of(list.begin(), list.end(), [&](const auto& np) { return np.Fd == n.Fd; });
    if (!named) list.push_back(model::NodePublish{n.Fd, model::NodeLevelSlave});
  }
  if (err) co_return err;
  if (!list.empty()) (void)co_await dao_.PublishMaster(ctx, std::move(list));
  co_return Error();
}

boost::asio::awaitable<TryResult> MasterEngine::TryMaster(dao::Context ctx, const Event& ev) const {
  const model::Node& n = ev.Node;
  std::string group = n.GetNodeIndex().String();
  auto ms = co_await dao_.GetMaster(ctx, group);
  if (!ms.Ok()) co_return TryResult{{}, false, ms.err};
  for (const auto& m : ms.value) {
    if (m == n.Fd) co_return TryResult{{model::NodePublish{m, model::NodeLevelMaster}}, true, Error()};
  }
  if (int64_t(ms.value.size()) >= GetMaxMaster(group)) co_return TryResult{};
  ms.value.push_back(n.Fd);
  Error err = co_await dao_.SetMaster(ctx, group, std::move(ms.value));
  co_return TryResult{{model::NodePublish{n.Fd, model::NodeLevelMaster}}, true, err};
}

boost::asio::awaitable<Result<std::vector<model::NodePublish>>> MasterEngine::Select(dao::Context ctx,
                                                                                     const Event& ev) const {
  using R = Result<std::vector<model::NodePublish>>;
  std::string group = ev.Node.GetNodeIndex().String();
  if (!co_await dao_.GetUpdateLock(ctx, group)) co_return R{{}, CondErr};
  int64_t q = GetMaxMaster(group);
  std::string key = util::GetRedisKey("rank", group);
  (void)co_await dao_.redis()->Command(util::Cmd("zremrangebyrank", key, "0", std::to_string(-5 * q)));
  auto members = co_await dao_.redis()->Command(util::Cmd("zrevrange", key, "0", std::to_string(5 * q)));
  if (!members.Ok()) co_return R{{}, members.err};
  std::vector<std::string> ids;
  ids.reserve(members.value.elements.size());
  for (auto& e : members.value.elements) ids.push_back(std::move(e.str));
  co_return co_await Confirm(ctx, std::move(group), std::move(ids));
}

boost::asio::awaitable<Result<std::vector<model::NodePublish>>> MasterEngine::Confirm(
    dao::Context ctx, std::string group, std::vector<std::string> ids) const {
  using R = Result<std::vector<model::NodePublish>>;
  auto current = co_await dao_.GetMaster(ctx, group);
  if (!current.Ok()) co_return R{{}, current.err};
  const std::vector<std::string>& masters = current.value;

  auto old_records = co_await dao_.MGetNodeInfo(ctx, masters);
  if (!old_records.Ok()) co_return R{{}, old_records.err};
  std::unordered_map<std::string, model::Node> oldMasterNodes;
  for (auto& r : old_records.value) oldMasterNodes.insert_or_assign(r.Fd, std::move(r));

  bool isUpdateMasterStatus = false;
  std::vector<model::Node> newMasterNodes;
  for (const auto& m : masters) {
    auto it = oldMasterNodes.find(m);
    if (it != oldMasterNodes.end() && it->second.GetNodeIndex().String() == group) {
      newMasterNodes.push_back(it->second);
    } else {
      (void)co_await dao_.RemoveRankRaw(ctx, group, m);
      isUpdateMasterStatus = true;
    }
  }

  auto candidates = co_await dao_.MGetNodeInfo(ctx, ids);
  if (!candidates.Ok()) co_return R{{}, candidates.err};
  std::unordered_map<std::string, model::Node> newNodes;
  for (auto& r : candidates.value) newNodes.insert_or_assign(r.Fd, std::move(r));
  for (const auto& id : ids) {
    if (oldMasterNodes.contains(id)) continue;
    auto it = newNodes.find(id);
    if (it != newNodes.end() && it->second.GetNodeIndex().String() == group) {
      newMasterNodes.push_back(it->second);
    } else {
      (void)co_await dao_.RemoveRankRaw(ctx, group, id);
    }
  }

  int64_t maxMaster = GetMaxMaster(group);
  if (int64_t(newMasterNodes.size()) > maxMaster) {
    // A current master keeps its place against a newcomer whose score exceeds its own by at most 1.
    auto adjusted = [&](const model::Node& r) {
      return r.GetScore() + (oldMasterNodes.contains(r.Fd) ? 1 : 0);
    };
    std::stable_sort(newMasterNodes.begin(), newMasterNodes.end(),
                     [&](const model::Node& a, const model::Node& b) { return adjusted(a) > adjusted(b); });
    newMasterNodes.resize(size_t(maxMaster));
  }

  std::vector<model::NodePublish> result;
  std::vector<std::string> newMasterFds;
  if (!newMasterNodes.empty()) {
    newMasterFds.reserve(newMasterNodes.size());
    for (const auto& r : newMasterNodes) {
      newMasterFds.push_back(r.Fd);
      if (oldMasterNodes.erase(r.Fd) == 0) {
        result.push_back(model::NodePublish{r.Fd, model::NodeLevelMaster});
        isUpdateMasterStatus = true;
      }
    }
    // Current masters cut by the quota or now of another group, in master-list order.
    for (const auto& m : masters) {
      if (oldMasterNodes.erase(m) != 0) {
        result.push_back(model::NodePublish{m, model::NodeLevelSlave});
        isUpdateMasterStatus = true;
      }
    }
  }
  if (!isUpdateMasterStatus) co_return R{std::move(result), Error()};
  Error err = co_await dao_.SetMaster(ctx, group, std::move(newMasterFds));
  co_return R{std::move(result), err};
}

namespace {

struct GroupQueues {
  std::mutex mu;
  // A group is present while a worker runs its events; its deque holds the events still waiting.
  std::unordered_map<std::string, std::deque<Event>> waiting;
};

GroupQueues& Queues() {
  static GroupQueues q;
  return q;
}

std::atomic<int64_t> pending{0};
std::atomic<int64_t> skipped{0};
std::atomic<int64_t> skip_logged_at{0};

boost::asio::awaitable<void> RunGroup(std::string group, Event ev) {
  MasterEngine engine;
  for (;;) {
    try {
      (void)co_await engine.OnEvent(dao::Context{}, std::move(ev));
    } catch (const std::exception& e) {
      // Keep the group's queue moving: one failed event must not stall the group forever.
      util::Glog().Errorw("election event failed", "error", std::string_view(e.what()));
    }
    pending.fetch_sub(1, std::memory_order_relaxed);
    std::lock_guard lock(Queues().mu);
    auto it = Queues().waiting.find(group);
    if (it->second.empty()) {
      Queues().waiting.erase(it);
      co_return;
    }
    ev = std::move(it->second.front());
    it->second.pop_front();
  }
}

void LogSkip() {
  int64_t n = skipped.fetch_add(1, std::memory_order_relaxed) + 1;
  int64_t now = Clock::NowUnix();
  int64_t last = skip_logged_at.load(std::memory_order_relaxed);
  // At most one entry a second, whatever the rate of skips.
  if (now != last && skip_logged_at.compare_exchange_strong(last, now)) {
    util::Glog().Errorw("election skipped: too many pending events", "pending", pending.load(), "skipped", n);
  }
}

}  // namespace

void SubmitEvent(Event ev) {
  if (pending.fetch_add(1, std::memory_order_relaxed) >= kMaxPendingEvents) {
    pending.fetch_sub(1, std::memory_order_relaxed);
    LogSkip();
    return;
  }
  std::string group = ev.Node.GetNodeIndex().String();
  {
    std::lock_guard lock(Queues().mu);
    auto [it, idle] = Queues().waiting.try_emplace(group);
    if (!idle) {
      it->second.push_back(std::move(ev));
      return;
    }
  }
  boost::asio::co_spawn(IoContext(), RunGroup(std::move(group), std::move(ev)), boost::asio::detached);
}

int64_t PendingEvents() { return pending.load(std::memory_order_relaxed); }

}  // namespace kiv::logic
