// The election engine: confirms, admits and re-selects a group's masters, and keeps master lists in step
// with departures. All election state lives in Redis; the engine keeps only the quota.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/base/error.h"
#include "common/base/guarded.h"
#include "common/base/metrics.h"
#include "common/base/slot.h"
#include "dao/master.h"
#include "model/node.h"

namespace kiv::logic {

using EventType = int64_t;
inline constexpr EventType EventTypeClose = 1;
inline constexpr EventType EventTypeConnect = 2;
inline constexpr EventType EventTypeTime = 3;

struct Event {
  model::Node Node;
  EventType Type = 0;
};

// The update lock of the group was not obtained.
extern const Error CondErr;

// What the election has done, for an operator's metrics.
struct ElectionMetrics {
  enum Type : size_t { kConnect, kClose, kOtherType, kTypes };
  // kLockBusy: the group's re-selection was left to whoever holds its update lock.
  enum Outcome : size_t { kDone, kLockBusy, kFailed, kSkipped, kOutcomes };
  static constexpr std::array<std::string_view, kTypes> kTypeNames = {"connect", "close", "other"};
  static constexpr std::array<std::string_view, kOutcomes> kOutcomeNames = {"done", "lock_busy", "failed",
                                                                            "skipped"};
  static Type TypeOf(EventType t) {
    return t == EventTypeConnect ? kConnect : t == EventTypeClose ? kClose : kOtherType;
  }

  std::array<std::array<metrics::Counter, kOutcomes>, kTypes> events;
  metrics::Counter lock_acquired;
  metrics::Counter lock_busy;
  metrics::Counter published;
  metrics::Counter publish_failed;
};

// The election's share of the service state: the quota once determined and the groups' event queues.
// Building it binds DefaultMaxMaster and the queues SubmitEvent feeds, for as long as it lives.
class ElectionState {
 public:
  ElectionState();
  ElectionState(const ElectionState&) = delete;
  ElectionState& operator=(const ElectionState&) = delete;

  std::mutex quota_mu;  // serialises the first determination of the quota
  std::atomic<int64_t> max_master{0};
  // A group is present while a worker runs its events; its list holds the events still waiting. A list,
  // since an idle group's entry is made and dropped once per report: an empty list allocates nothing, where
  // a deque allocates its first block at once.
  using Queues = Guarded<std::unordered_map<std::string, std::list<Event>>>;
  // The groups' queues, spread over stripes by the group's hash: every report takes its group's lock
  // twice, and with one lock for all groups the loop threads kept meeting on it (about a quarter of the
  // service's futex calls in a closed loop).
  Queues& QueuesOf(std::string_view group) {
    return queues_[std::hash<std::string_view>{}(group) % kQueueStripes].queues;
  }
  std::atomic<int64_t> pending{0};  // accepted and not yet finished
  std::atomic<int64_t> skipped{0};
  std::atomic<int64_t> skip_logged_at{0};  // Unix second of the last skip entry
  ElectionMetrics metrics;

 private:
  static constexpr size_t kQueueStripes = 16;
  struct alignas(64) Stripe {  // a cache line of its own: the stripes' locks do not share one
    Queues queues;
  };
  std::array<Stripe, kQueueStripes> queues_;
  Slot<std::atomic<int64_t>>::Binding bind_quota_;
  Slot<ElectionState>::Binding bind_self_;
};

// Master quota; 0 until the first GetMaxMaster call determines it.
extern Slot<std::atomic<int64_t>> DefaultMaxMaster;
int64_t GetMaxMaster(std::string_view group);

struct TryResult {
  std::vector<model::NodePublish> list;
  bool ok = false;
  Error err;
};

class MasterEngine {
 public:
  MasterEngine() = default;
  explicit MasterEngine(dao::MasterDao dao) : dao_(std::move(dao)) {}

  // masters: the group's master list as read right after the event's own writes, when it was read with
  // them; a failed read counts as the event's own read failing.
  using MasterRead = std::optional<Result<std::vector<std::string>>>;
  boost::asio::awaitable<Error> OnEvent(dao::Context ctx, Event ev, MasterRead masters = std::nullopt) const;
  boost::asio::awaitable<TryResult> TryMaster(dao::Context ctx, const Event& ev,
                                              MasterRead masters = std::nullopt) const;
  boost::asio::awaitable<Result<std::vector<model::NodePublish>>> Select(dao::Context ctx,
                                                                         const Event& ev) const;
  boost::asio::awaitable<Result<std::vector<model::NodePublish>>> Confirm(dao::Context ctx, std::string group,
                                                                          std::vector<std::string> ids) const;

 private:
  dao::MasterDao dao_;
};

// Runs the events of one group on this instance one after another, in arrival order, so that two events
// of a group never read and rewrite its master list at the same moment here. Events of different groups
// run at once. Past kMaxPendingEvents queued events the event is skipped (logged, sampled): a stalled
// Redis must not grow the queues until memory runs out.
inline constexpr int64_t kMaxPendingEvents = 200000;
void SubmitEvent(Event ev);

// Events accepted and not yet finished (tests and benchmarks).
int64_t PendingEvents();

// A group's turn, taken before its event exists, so the event's first read can leave with the writes
// that come before it: a report's SET and ZADD carry the election's GET of the master list, which saves a
// round trip, and no event of the group on this instance can write the list in between. While the turn is
// held the group's other events wait, as behind a running event. A turn not run releases the group when
// it goes, so the waiting events go on.
class [[nodiscard]] GroupTurn {
 public:
  // The group's turn when no event of it runs or waits here and the pending limit leaves room; an empty
  // turn otherwise (the event then goes through SubmitEvent).
  static GroupTurn Take(std::string group);
  GroupTurn(GroupTurn&& other) noexcept;
  GroupTurn& operator=(GroupTurn&&) = delete;
  ~GroupTurn();
  explicit operator bool() const { return held_; }

  // Runs ev, an event of this group, as the group's next event, with the master list read for it.
  void Run(Event ev, MasterEngine::MasterRead masters);

 private:
  GroupTurn() = default;
  explicit GroupTurn(std::string group) : group_(std::move(group)), held_(true) {}
  std::string group_;
  bool held_ = false;
};

}  // namespace kiv::logic
