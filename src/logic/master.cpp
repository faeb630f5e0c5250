#include "logic/master.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <algorithm>
#include <limits>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "common/base/clock.h"
#include "common/base/guarded.h"
#include "common/base/runtime.h"
#include "logic/election.h"
#include "util/local_settings.h"
#include "util/log.h"

namespace kiv::logic {

const Error CondErr("cond error");
Slot<std::atomic<int64_t>> DefaultMaxMaster;

namespace {

Slot<ElectionState> state;

// The rank window of a re-selection, five times the quota. A quota too large for that product keeps the
// whole ranking instead: the product would wrap, and a wrapped negative trim stop deletes the group's
// ranking.
int64_t RankWindow(int64_t quota) {
  constexpr int64_t kMost = std::numeric_limits<int64_t>::max();
  return quota > kMost / 5 ? kMost : 5 * quota;
}

}  // namespace

ElectionState::ElectionState() : bind_quota_(DefaultMaxMaster, max_master), bind_self_(state, *this) {}

int64_t GetMaxMaster(std::string_view) {
  int64_t q = DefaultMaxMaster->load(std::memory_order_acquire);
  if (q != 0) return q;
  std::lock_guard lock(state->quota_mu);
  q = DefaultMaxMaster->load(std::memory_order_relaxed);
  if (q != 0) return q;
  q = util::ReadLocalSettings().value_or(util::LocalSettings{}).huiyuanNum;
  if (q < 0) {
    // A negative quota would admit nobody and reverse the rank trim (deleting the group's ranking).
    util::Glog().Errorf("huiyuanNum %d in server-dev.yaml is negative; using %d masters per group", q,
                        util::kDefaultQuota);
    q = 0;
  }
  if (q == 0) q = util::kDefaultQuota;
  DefaultMaxMaster->store(q, std::memory_order_release);
  return q;
}

boost::asio::awaitable<Error> MasterEngine::OnEvent(dao::Context ctx, Event ev, MasterRead masters) const {
  const model::Node& n = ev.Node;
  if (ev.Type == EventTypeClose) {
    std::string group = n.GetNodeIndex().String();
    auto ms = co_await dao_.GetMaster(ctx, group);
    if (!ms.Ok() || ms.value.empty()) co_return Error();
    auto departure = election::Depart(std::move(ms.value), n.Fd);
    if (departure.listed) (void)co_await dao_.SetMaster(ctx, group, std::move(departure.rest));
    co_return Error();
  }
  if (ev.Type != EventTypeConnect) co_return Error();

  std::vector<model::NodePublish> list;
  Error err;
  auto tried = co_await TryMaster(ctx, ev, std::move(masters));
  // The master list could not be read: nothing is known about the group, and a re-selection from what
  // later reads give could name this node a slave although the group has room (its own record may be
  // the write that failed). The node learns its role from its next report.
  if (!tried.ok && !tried.err.Ok()) co_return tried.err;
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
  if (!list.empty()) {
    Error published = co_await dao_.PublishMaster(ctx, std::move(list));
    (published ? state->metrics.publish_failed : state->metrics.published).Inc();
  }
  co_return Error();
}

boost::asio::awaitable<TryResult> MasterEngine::TryMaster(dao::Context ctx, const Event& ev,
                                                          MasterRead masters) const {
  const model::Node& n = ev.Node;
  std::string group = n.GetNodeIndex().String();
  Result<std::vector<std::string>> ms;
  if (masters) {
    ms = std::move(*masters);
  } else {
    ms = co_await dao_.GetMaster(ctx, group);  // not in a conditional expression: g++ 12 mishandles that
  }
  if (!ms.Ok()) co_return TryResult{{}, false, ms.err};
  auto admission = election::Admit(std::move(ms.value), n.Fd, GetMaxMaster(group));
  switch (admission.outcome) {
    case election::Admission::kConfirmed:
      co_return TryResult{{model::NodePublish{n.Fd, model::NodeLevelMaster}}, true, Error()};
    case election::Admission::kFull:
      co_return TryResult{};
    case election::Admission::kAdmitted:
      break;
  }
  Error err = co_await dao_.SetMaster(ctx, group, std::move(admission.list));
  co_return TryResult{{model::NodePublish{n.Fd, model::NodeLevelMaster}}, true, err};
}

boost::asio::awaitable<Result<std::vector<model::NodePublish>>> MasterEngine::Select(dao::Context ctx,
                                                                                     const Event& ev) const {
  using R = Result<std::vector<model::NodePublish>>;
  std::string group = ev.Node.GetNodeIndex().String();
  bool locked = co_await dao_.GetUpdateLock(ctx, group);  // g++ 12 mishandles co_await inside a condition
  (locked ? state->metrics.lock_acquired : state->metrics.lock_busy).Inc();
  if (!locked) co_return R{{}, CondErr};
  const int64_t window = RankWindow(GetMaxMaster(group));
  (void)co_await dao_.TrimRank(ctx, group, window);
  auto ids = co_await dao_.TopRank(ctx, group, window);
  if (!ids.Ok()) co_return R{{}, ids.err};
  co_return co_await Confirm(ctx, std::move(group), std::move(ids.value));
}

boost::asio::awaitable<Result<std::vector<model::NodePublish>>> MasterEngine::Confirm(
    dao::Context ctx, std::string group, std::vector<std::string> ids) const {
  using R = Result<std::vector<model::NodePublish>>;
  auto current = co_await dao_.GetMaster(ctx, group);
  if (!current.Ok()) co_return R{{}, current.err};
  auto old_records = co_await dao_.MGetNodeInfo(ctx, current.value);
  if (!old_records.Ok()) co_return R{{}, old_records.err};

  election::Reselection reselection(group, std::move(current.value), std::move(old_records.value));
  for (auto& fd : reselection.TakeRankRemovals())
    (void)co_await dao_.RemoveRankRaw(ctx, group, std::move(fd));

  auto candidates = co_await dao_.MGetNodeInfo(ctx, ids);
  if (!candidates.Ok()) co_return R{{}, candidates.err};
  reselection.AddCandidates(ids, std::move(candidates.value));
  for (auto& fd : reselection.TakeRankRemovals())
    (void)co_await dao_.RemoveRankRaw(ctx, group, std::move(fd));

  auto plan = reselection.Decide(GetMaxMaster(group));
  if (!plan.write) co_return R{std::move(plan.announce), Error()};
  Error err = co_await dao_.SetMaster(ctx, group, std::move(plan.list));
  co_return R{std::move(plan.announce), err};
}

namespace {

// The group's next waiting event, or none after the group is released (its entry gone, so the next
// event of it starts a worker of its own).
std::optional<Event> NextOrRelease(const std::string& group) {
  auto waiting = state->QueuesOf(group).Lock();
  auto it = waiting->find(group);
  if (it->second.empty()) {
    waiting->erase(it);
    return std::nullopt;
  }
  Event ev = std::move(it->second.front());
  it->second.pop_front();
  return ev;
}

boost::asio::awaitable<void> RunGroup(std::string group, Event ev, MasterEngine::MasterRead masters) {
  MasterEngine engine;
  for (;;) {
    auto& counts = state->metrics.events[ElectionMetrics::TypeOf(ev.Type)];
    try {
      Error err =
          co_await engine.OnEvent(dao::Context{}, std::move(ev), std::exchange(masters, std::nullopt));
      counts[err.Ok()         ? ElectionMetrics::kDone
             : err == CondErr ? ElectionMetrics::kLockBusy
                              : ElectionMetrics::kFailed]
          .Inc();
    } catch (const std::exception& e) {
      // Keep the group's queue moving: one failed event must not stall the group forever.
      util::Glog().Errorw("election event failed", "error", std::string_view(e.what()));
      counts[ElectionMetrics::kFailed].Inc();
    }
    state->pending.fetch_sub(1, std::memory_order_relaxed);
    auto next = NextOrRelease(group);
    if (!next) co_return;
    ev = std::move(*next);
  }
}

void Spawn(std::string group, Event ev, MasterEngine::MasterRead masters = std::nullopt) {
  boost::asio::co_spawn(IoContext(), RunGroup(std::move(group), std::move(ev), std::move(masters)),
                        boost::asio::detached);
}

// Counts one more event as pending unless kMaxPendingEvents are; whether it was counted.
bool CountPending() {
  if (state->pending.fetch_add(1, std::memory_order_relaxed) < kMaxPendingEvents) return true;
  state->pending.fetch_sub(1, std::memory_order_relaxed);
  return false;
}

void LogSkip() {
  int64_t n = state->skipped.fetch_add(1, std::memory_order_relaxed) + 1;
  int64_t now = Clock::NowUnix();
  int64_t last = state->skip_logged_at.load(std::memory_order_relaxed);
  // At most one entry a second, whatever the rate of skips.
  if (now != last && state->skip_logged_at.compare_exchange_strong(last, now)) {
    util::Glog().Errorw("election skipped: too many pending events", "pending", state->pending.load(),
                        "skipped", n);
  }
}

}  // namespace

void SubmitEvent(Event ev) {
  if (!CountPending()) {
    state->metrics.events[ElectionMetrics::TypeOf(ev.Type)][ElectionMetrics::kSkipped].Inc();
    LogSkip();
    return;
  }
  std::string group = ev.Node.GetNodeIndex().String();
  {
    auto waiting = state->QueuesOf(group).Lock();
    auto [it, idle] = waiting->try_emplace(group);
    if (!idle) {
      it->second.push_back(std::move(ev));
      return;
    }
  }
  Spawn(std::move(group), std::move(ev));
}

GroupTurn GroupTurn::Take(std::string group) {
  // Counted as the event it stands for from now on, so the limit holds while the writes are out.
  if (!CountPending()) return GroupTurn();
  bool idle = state->QueuesOf(group).Lock()->try_emplace(group).second;
  if (!idle) {
    state->pending.fetch_sub(1, std::memory_order_relaxed);
    return GroupTurn();
  }
  return GroupTurn(std::move(group));
}

GroupTurn::GroupTurn(GroupTurn&& other) noexcept
    : group_(std::move(other.group_)), held_(std::exchange(other.held_, false)) {}

GroupTurn::~GroupTurn() {
  // A turn still held at exit, after the state has gone, has nothing left to release.
  if (!held_ || !state.shared()) return;
  state->pending.fetch_sub(1, std::memory_order_relaxed);
  if (auto next = NextOrRelease(group_)) Spawn(group_, std::move(*next));
}

void GroupTurn::Run(Event ev, MasterEngine::MasterRead masters) {
  held_ = false;
  Spawn(std::move(group_), std::move(ev), std::move(masters));
}

int64_t PendingEvents() { return state->pending.load(std::memory_order_relaxed); }

}  // namespace kiv::logic
