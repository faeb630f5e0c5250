#include "fleet.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include "ws_conn.h"

namespace kiv::bench {
namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kTok = asio::as_tuple(asio::use_awaitable);
// A master's slot in local mode outlives its connection until a report of its Gid finds the record more
// than 20 s old; the client allows a little more before it counts the slot free.
constexpr auto kLocalSlotLife = std::chrono::seconds(22);
// After we close a master, the service still counts it until its departure has gone through; a report
// sent meanwhile may meet a full group.
constexpr auto kDepartureGrace = std::chrono::seconds(2);

uint64_t SplitMix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

Clock::duration Seconds(double s) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

uint64_t Micros(Clock::duration d) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  return us < 0 ? 0 : uint64_t(us);
}

enum class Role : uint8_t { kNone, kMaster, kSlave };

struct Group {
  uint32_t live = 0;                              // nodes with an open connection
  uint32_t masters = 0;                           // of those, nodes last told "master"
  std::vector<Clock::time_point> departed_slots;  // local mode: when departed masters' slots free up
  bool failover = false;
  bool failover_done = false;
  Clock::time_point failover_at;
  Clock::time_point master_left;  // when we last closed a master of this group
};

struct Node {
  uint64_t index = 0;  // global node number, picks the source address
  Group* group = nullptr;
  std::string report;  // the report text, the same on every send
  std::shared_ptr<WsConn> conn;
  std::unique_ptr<asio::steady_timer> wake;  // the reporter sleeps on it; answers and stop cancel it
  Clock::duration offset{};                  // first report after the run starts
  bool alive = false;
  bool outstanding = false;  // a report waits for its role message
  bool sent_master = false;  // the node believed itself master when it sent that report
  bool sent_full = false;    // its group looked full when that report went
  Role role = Role::kNone;
  std::string fd;  // the connection address the target named first
  Clock::time_point sent_at;
  uint64_t reports = 0;
};

class Fleet {
 public:
  Fleet(const Options& o, uint32_t index, uint32_t count, int control_fd,
        const std::function<void(WorkerMsg, std::string_view)>& send)
      : o_(o),
        index_(index),
        count_(count),
        send_(send),
        control_(ctx_, control_fd),
        stop_signal_(ctx_),
        go_signal_(ctx_),
        progress_timer_(ctx_),
        drain_signal_(ctx_),
        slot_signal_(ctx_),
        rng_(SplitMix(o.seed ^ (uint64_t(index) << 40))) {
    for (const auto& t : o.targets) {
      targets_.emplace_back(asio::ip::make_address_v4(t.host), t.port);
      requests_.push_back(wsframe::UpgradeRequest(t.host + ":" + std::to_string(t.port), o.path));
    }
    start_wall_ =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    for (const auto& [type, weight] : o.node_types) type_weight_total_ += weight;
  }

  Result Run() {
    WatchControl();
    asio::co_spawn(ctx_, Progress(), asio::detached);
    asio::co_spawn(ctx_, Main(), [this](std::exception_ptr e) {
      if (e) {
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& ex) {
          std::fprintf(stderr, "kiv-bench worker %u: %s\n", index_, ex.what());
        }
      }
      Finish();
    });
    ctx_.run();
    return result_;
  }

 private:
  // --- set-up ---------------------------------------------------------------------------------------

  void WatchControl() {
    control_.async_read_some(asio::buffer(control_byte_, 1), [this](boost::system::error_code ec, size_t) {
      if (ec == asio::error::operation_aborted && finished_) return;
      if (!ec && control_byte_[0] == kGo) {
        go_ = true;
        go_signal_.cancel();
        WatchControl();
        return;
      }
      RequestStop();
    });
  }

  void RequestStop() {
    stop_requested_ = true;
    running_ = false;
    stop_signal_.cancel();
    go_signal_.cancel();
    slot_signal_.cancel();
    drain_signal_.cancel();
    for (auto& n : nodes_) {
      if (n->wake) n->wake->cancel();
    }
  }

  void Finish() {
    finished_ = true;
    boost::system::error_code ec;
    progress_timer_.cancel();
    control_.cancel(ec);
    control_.close(ec);
    for (auto& n : nodes_) {
      if (n->wake) n->wake->cancel();
      if (n->conn) n->conn->Close();
    }
    result_.c = c_;
    result_.latency = std::move(latency_);
    result_.latency_full = std::move(latency_full_);
    result_.latency_arrival = std::move(latency_arrival_);
    result_.upgrade = std::move(upgrade_);
    result_.failover = std::move(failover_);
    // Whatever still waits (readers of closed sockets) only has to unwind.
    ctx_.stop();
  }

  asio::awaitable<void> Progress() {
    for (;;) {
      progress_timer_.expires_after(std::chrono::seconds(1));
      auto [ec] = co_await progress_timer_.async_wait(kTok);
      if (ec || finished_) co_return;
      std::string payload(reinterpret_cast<const char*>(&c_), sizeof c_);
      latency_interval_.AppendTo(payload);
      latency_interval_ = Histogram();
      send_(WorkerMsg::kProgress, payload);
    }
  }

  // Sleeps until t or until the timer is cancelled.
  static asio::awaitable<void> SleepUntil(asio::steady_timer& timer, Clock::time_point t) {
    timer.expires_at(t);
    co_await timer.async_wait(kTok);
  }

  // The instance a node talks to: a Gid's nodes take the instances in turn, as a load balancer would
  // spread them, so that elections and announcements cross instances.
  size_t TargetOf(uint64_t node) const {
    uint64_t turn = HasReports() ? node / o_.EffectiveGroups() : node;
    return size_t(turn % targets_.size());
  }

  // Connections to a loopback address come from many loopback addresses, so ports never run out; the
  // kernel picks the source for any other address.
  std::optional<asio::ip::address_v4> SourceOf(uint64_t node, size_t target) const {
    if (!targets_[target].address().is_loopback()) return std::nullopt;
    return asio::ip::address_v4(0x7F010001u + uint32_t(node % o_.src_count));
  }

  asio::awaitable<std::optional<ErrorKind>> Open(WsConn& conn, uint64_t node) {
    size_t t = TargetOf(node);
    co_return co_await conn.Open(targets_[t], SourceOf(node, t), requests_[t], Seconds(o_.connect_timeout));
  }

  bool HasReports() const { return bench::HasReports(o_.scenario); }

  // The node's own draw depends on the seed and its number only, so a fleet is the same whatever the
  // number of worker processes.
  std::unique_ptr<Node> MakeNode(uint64_t global, uint64_t generation) {
    auto n = std::make_unique<Node>();
    n->index = global;
    std::mt19937_64 rng(SplitMix(o_.seed * 0x100000001B3ull + global * 1000003ull + generation));
    uint64_t pick = std::uniform_int_distribution<uint64_t>(0, type_weight_total_ - 1)(rng);
    int32_t type = o_.node_types.front().first;
    for (const auto& [t, w] : o_.node_types) {
      if (pick < w) {
        type = t;
        break;
      }
      pick -= w;
    }
    int32_t pn = std::uniform_int_distribution<int32_t>(o_.pn_min, o_.pn_max)(rng);
    int32_t isp = std::uniform_int_distribution<int32_t>(1, 3)(rng);
    uint32_t gid = GidOf(o_, global);
    char id[64];
    if (generation) {
      std::snprintf(id, sizeof id, "n-%llu-r%llu", (unsigned long long)global,
                    (unsigned long long)generation);
    } else {
      std::snprintf(id, sizeof id, "n-%llu", (unsigned long long)global);
    }
    char report[256];
    std::snprintf(report, sizeof report,
                  "{\"key\":\"report\",\"value\":{\"Id\":\"%s\",\"Gid\":\"g%u\",\"Isp\":%d,\"Pn\":%d,"
                  "\"StartAt\":%lld,\"SourceGid\":\"\",\"NodeType\":%d}}",
                  id, gid, isp, pn, (long long)(start_wall_ - o_.start_age), type);
    n->report = report;
    // The election group: the Gid alone in local mode, Gid and partition (17 -> p1) with Redis.
    char group[48];
    std::snprintf(group, sizeof group, "g%u%s", gid,
                  o_.mode != TargetMode::kRedis ? "" : (type == 17 ? ":p1" : ":p2"));
    n->group = &groups_[group];
    if (o_.period > 0) {
      n->offset = Seconds(std::uniform_real_distribution<double>(0, o_.period)(rng));
    }
    n->wake = std::make_unique<asio::steady_timer>(ctx_);
    return n;
  }

  // --- connections ----------------------------------------------------------------------------------

  // Opens n's connection and starts its reader; false when it could not be opened.
  asio::awaitable<bool> OpenNode(Node* n) {
    auto conn = std::make_shared<WsConn>(ctx_.get_executor());
    n->conn = conn;
    auto t0 = Clock::now();
    auto err = co_await Open(*conn, n->index);
    if (err) {
      ++c_.errors[size_t(*err)];
      co_return false;
    }
    if (stop_requested_ && o_.scenario != Scenario::kIdle) {
      conn->Close();
      co_return false;
    }
    upgrade_.Record(Micros(Clock::now() - t0));
    if (o_.arrival_stamps) conn->StampArrivals();
    ++c_.upgrades;
    ++c_.conns_open;
    n->alive = true;
    ++n->group->live;
    asio::co_spawn(ctx_, Reader(n, conn), asio::detached);
    co_return true;
  }

  asio::awaitable<void> Reader(Node* n, std::shared_ptr<WsConn> conn) {
    auto end = co_await conn->ReadLoop(
        [this, n](std::string_view payload, bool text) { OnMessage(n, payload, text); });
    if (!end || !n->alive) co_return;  // we closed it
    ++c_.errors[size_t(*end)];
    if (n->outstanding) Classify(n, Clock::now());
    Departed(n);
  }

  // Bookkeeping for a node whose connection is gone.
  void Departed(Node* n) {
    n->alive = false;
    --c_.conns_open;
    --n->group->live;
    if (n->role == Role::kMaster) {
      --n->group->masters;
      if (o_.mode == TargetMode::kLocal) n->group->departed_slots.push_back(n->sent_at + kLocalSlotLife);
    }
    n->role = Role::kNone;
    n->wake->cancel();
    if (n->outstanding) {
      n->outstanding = false;
      --outstanding_;
      if (outstanding_ == 0) drain_signal_.cancel();
    }
  }

  void CloseNode(Node* n) {
    if (!n->alive) return;
    if (n->role == Role::kMaster) n->group->master_left = Clock::now();
    if (n->outstanding) ++c_.abandoned;
    Departed(n);
    n->conn->Close();
    ++c_.closes;
  }

  // Opens every node of this worker, at most connect_concurrency at a time.
  asio::awaitable<void> ConnectAll() {
    for (auto& up : nodes_) {
      if (stop_requested_) break;
      while (connecting_ >= o_.connect_concurrency && !stop_requested_) {
        co_await SleepUntil(slot_signal_, Clock::time_point::max());
      }
      if (stop_requested_) break;
      ++connecting_;
      asio::co_spawn(ctx_, OpenNode(up.get()), [this](std::exception_ptr, bool) {
        --connecting_;
        slot_signal_.cancel();
      });
    }
    while (connecting_ > 0) co_await SleepUntil(slot_signal_, Clock::time_point::max());
  }

  // --- reports and answers --------------------------------------------------------------------------

  bool GroupFull(Group* g, Clock::time_point now) {
    if (g->master_left.time_since_epoch().count() != 0 && now - g->master_left < kDepartureGrace) return true;
    uint64_t slots = g->masters;
    if (o_.mode == TargetMode::kLocal) {
      auto& d = g->departed_slots;
      d.erase(std::remove_if(d.begin(), d.end(), [&](Clock::time_point t) { return t < now; }), d.end());
      slots += d.size();
    }
    return slots >= o_.quota;
  }

  void SendReport(Node* n, Clock::time_point now) {
    n->sent_master = n->role == Role::kMaster;
    n->sent_full = GroupFull(n->group, now);
    n->outstanding = true;
    ++outstanding_;
    n->sent_at = now;
    ++n->reports;
    ++c_.reports_sent;
    n->conn->SendText(n->report);
  }

  // A report that got no role message in time: expected silence, or a lost message.
  void Classify(Node* n, Clock::time_point now) {
    n->outstanding = false;
    --outstanding_;
    if (outstanding_ == 0) drain_signal_.cancel();
    switch (o_.mode) {
      case TargetMode::kEcho:
        ++c_.lost;
        return;
      case TargetMode::kRedis:
        // A listed master is confirmed on every report; anyone else may meet a full group whose update
        // lock a recent re-selection holds, and then hears nothing for this report.
        if (!n->sent_master && (n->sent_full || GroupFull(n->group, now))) {
          ++c_.unanswered_lock;
        } else {
          ++c_.lost;
        }
        return;
      case TargetMode::kLocal:
        // Masters are answered on every report; a node without a slot is never answered.
        if (!n->sent_master && (n->sent_full || GroupFull(n->group, now))) {
          ++c_.unanswered_slave;
        } else {
          ++c_.lost;
        }
        return;
    }
  }

  void Answered(Node* n, Clock::time_point now) {
    if (!n->outstanding) {
      ++c_.unsolicited;
      return;
    }
    bool due = o_.mode == TargetMode::kEcho || n->sent_master || !n->sent_full;
    if (n->sent_at >= latency_from_) {
      (due ? latency_ : latency_full_).Record(Micros(now - n->sent_at));
      auto arrived = due && n->conn ? n->conn->arrived() : std::nullopt;
      if (arrived) latency_arrival_.Record(Micros(std::max(*arrived, n->sent_at) - n->sent_at));
    }
    if (due) latency_interval_.Record(Micros(now - n->sent_at));
    ++c_.answered;
    n->outstanding = false;
    --outstanding_;
    if (outstanding_ == 0) drain_signal_.cancel();
    if (o_.period == 0) n->wake->cancel();
  }

  void OnMessage(Node* n, std::string_view payload, bool text) {
    if (!n->alive) return;
    auto now = Clock::now();
    if (!text) {
      ++c_.errors[size_t(ErrorKind::kUnexpected)];
      return;
    }
    if (o_.mode == TargetMode::kEcho) {
      Answered(n, now);
      return;
    }
    auto msg = ParseRoleMessage(payload);
    if (msg.key == "master") {
      ++c_.role_master;
      if (n->role != Role::kMaster) {
        Group* g = n->group;
        if (g->failover && !g->failover_done) {
          g->failover_done = true;
          ++c_.failover_done;
          failover_.Record(Micros(now - g->failover_at));
        }
        n->role = Role::kMaster;
        ++g->masters;
      }
    } else if (msg.key == "slave") {
      ++c_.role_slave;
      if (n->role == Role::kMaster) --n->group->masters;
      n->role = Role::kSlave;
    } else if (msg.key == "unknown") {
      ++c_.role_unknown;
    } else {
      ++c_.errors[size_t(ErrorKind::kUnexpected)];
      return;
    }
    if (n->fd.empty()) {
      n->fd = std::string(msg.fd);
    } else if (msg.fd != n->fd) {
      ++c_.errors[size_t(ErrorKind::kWrongFd)];
    }
    Answered(n, now);
  }

  asio::awaitable<void> Reporter(Node* n) {
    auto conn = n->conn;  // keeps the connection while the loop runs
    auto next = run_start_ + n->offset;
    auto period = Seconds(o_.period);
    auto timeout = Seconds(o_.answer_timeout);
    while (n->alive && running_) {
      auto now = Clock::now();
      if (o_.period == 0) {
        if (n->outstanding) {
          if (now < n->sent_at + timeout) {
            co_await SleepUntil(*n->wake, n->sent_at + timeout);
            continue;
          }
          Classify(n, now);
        }
      } else {
        if (now < next) {
          co_await SleepUntil(*n->wake, next);
          continue;
        }
        if (n->outstanding) Classify(n, now);
        // Keep the schedule; after a stall, skip the missed slots rather than burst.
        next += period;
        if (next <= now) next = now + period;
      }
      if (o_.max_reports && n->reports >= o_.max_reports) co_return;
      SendReport(n, now);
    }
  }

  // Churn: every 1/rate seconds a random open node leaves and a new node of the same Gid takes its place.
  asio::awaitable<void> Churn() {
    asio::steady_timer timer(ctx_);
    double rate = o_.churn_rate / count_;
    auto step = Seconds(1.0 / rate);
    auto next = run_start_ + step;
    while (running_) {
      co_await SleepUntil(timer, next);
      if (!running_) break;
      next += step;
      Node* victim = nullptr;
      for (int tries = 0; tries < 64 && !victim; ++tries) {
        Node* cand = nodes_[std::uniform_int_distribution<size_t>(0, nodes_.size() - 1)(rng_)].get();
        if (cand->alive) victim = cand;
      }
      if (!victim) continue;
      CloseNode(victim);
      ++c_.churned;
      auto fresh = MakeNode(victim->index, ++generation_);
      fresh->offset = {};
      Node* n = fresh.get();
      nodes_.push_back(std::move(fresh));
      asio::co_spawn(ctx_, Join(n), asio::detached);
    }
  }

  // A node that joins during the run reports as soon as it is connected, then on its own schedule.
  asio::awaitable<void> Join(Node* n) {
    // (The result is taken apart from the condition: g++ 12 miscompiles co_await inside ||.)
    bool opened = co_await OpenNode(n);
    if (!opened || !running_) co_return;
    n->offset = Clock::now() - run_start_;
    co_await Reporter(n);
  }

  // Failover: after the warm-up, the masters of some groups disconnect all at once.
  asio::awaitable<void> Failover() {
    asio::steady_timer timer(ctx_);
    co_await SleepUntil(timer, run_start_ + Seconds(o_.EffectiveWarmup()));
    if (!running_) co_return;
    uint32_t want = o_.failover_groups / count_ + (index_ < o_.failover_groups % count_ ? 1 : 0);
    std::vector<Group*> eligible;
    for (auto& [name, g] : groups_) {
      if (g.masters > 0 && g.live > g.masters) eligible.push_back(&g);
    }
    std::shuffle(eligible.begin(), eligible.end(), rng_);
    if (eligible.size() > want) eligible.resize(want);
    auto now = Clock::now();
    for (Group* g : eligible) {
      g->failover = true;
      g->failover_at = now;
      ++c_.failover_groups;
    }
    for (auto& n : nodes_) {
      if (n->alive && n->role == Role::kMaster && n->group->failover) CloseNode(n.get());
    }
  }

  // --- scenarios ------------------------------------------------------------------------------------

  asio::awaitable<void> Main() {
    if (o_.scenario == Scenario::kUpgrade) {
      co_await RunUpgrade();
      co_return;
    }
    for (uint64_t j = 0; j < o_.conns; ++j) {
      if (WorkerOf(o_, j) == index_) nodes_.push_back(MakeNode(j, 0));
    }
    auto t0 = Clock::now();
    co_await ConnectAll();
    result_.connect_seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    result_.connect_upgrades = c_.upgrades;
    if (o_.scenario == Scenario::kIdle) {
      co_await HoldIdle();
    } else {
      // Reports start in every worker at once, whenever the slowest finished connecting: otherwise a
      // worker still waiting on a connection's time-out would report through a different stretch of the
      // run than the others, and the fleet's rate would never be the one asked for.
      send_(WorkerMsg::kReady, {});
      while (!go_ && !stop_requested_) co_await SleepUntil(go_signal_, Clock::time_point::max());
      if (!stop_requested_) co_await RunReports();
    }
  }

  asio::awaitable<void> HoldIdle() {
    send_(WorkerMsg::kReady, {});
    auto start = Clock::now();
    auto end = start + Seconds(o_.duration);
    running_ = true;
    if (o_.keepalive > 0) asio::co_spawn(ctx_, KeepAlive(), asio::detached);
    while (!stop_requested_ && Clock::now() < end) co_await SleepUntil(stop_signal_, end);
    running_ = false;
    result_.run_seconds = std::chrono::duration<double>(Clock::now() - start).count();
  }

  asio::awaitable<void> KeepAlive() {
    asio::steady_timer timer(ctx_);
    auto step = Seconds(o_.keepalive);
    auto next = Clock::now() + step;
    while (running_) {
      co_await SleepUntil(timer, next);
      if (!running_) break;
      next += step;
      for (auto& n : nodes_) {
        if (!n->alive) continue;
        n->conn->SendText("{\"key\":\"keepalive\",\"value\":null}");
        ++c_.keepalives;
      }
    }
  }

  asio::awaitable<void> RunReports() {
    running_ = true;
    run_start_ = Clock::now();
    // The first seconds may carry what a fleet that just connected costs once (every node's first
    // record, the Redis pool growing); --warmup keeps them out of the latency figures of a steady load.
    if (o_.scenario != Scenario::kFailover) latency_from_ = run_start_ + Seconds(o_.warmup);
    auto end = run_start_ + Seconds(o_.duration);
    for (auto& n : nodes_) {
      if (n->alive) asio::co_spawn(ctx_, Reporter(n.get()), asio::detached);
    }
    if (o_.scenario == Scenario::kChurn) asio::co_spawn(ctx_, Churn(), asio::detached);
    if (o_.scenario == Scenario::kFailover) asio::co_spawn(ctx_, Failover(), asio::detached);
    while (!stop_requested_ && Clock::now() < end) co_await SleepUntil(stop_signal_, end);
    running_ = false;
    result_.run_seconds = std::chrono::duration<double>(Clock::now() - run_start_).count();
    for (auto& n : nodes_) n->wake->cancel();

    // Answers to the last reports may still be on their way.
    auto drain_end = Clock::now() + Seconds(o_.drain);
    while (outstanding_ > 0 && !stop_requested_ && Clock::now() < drain_end) {
      co_await SleepUntil(drain_signal_, drain_end);
    }
    auto now = Clock::now();
    for (auto& n : nodes_) {
      if (n->alive && n->outstanding) Classify(n.get(), now);
    }
  }

  asio::awaitable<void> RunUpgrade() {
    running_ = true;
    auto start = Clock::now();
    auto end = start + Seconds(o_.duration);
    uint32_t loops = o_.conns / count_ + (index_ < o_.conns % count_ ? 1 : 0);
    for (uint32_t i = 0; i < loops; ++i) {
      asio::co_spawn(ctx_, UpgradeLoop(uint64_t(index_) + uint64_t(i) * count_), [this](std::exception_ptr) {
        if (--upgrade_loops_ == 0) stop_signal_.cancel();
      });
      ++upgrade_loops_;
    }
    while (!stop_requested_ && Clock::now() < end) co_await SleepUntil(stop_signal_, end);
    running_ = false;
    result_.run_seconds = std::chrono::duration<double>(Clock::now() - start).count();
    while (upgrade_loops_ > 0) co_await SleepUntil(stop_signal_, Clock::time_point::max());
  }

  asio::awaitable<void> UpgradeLoop(uint64_t first) {
    asio::steady_timer backoff(ctx_);
    uint64_t k = first;
    while (running_) {
      auto conn = std::make_shared<WsConn>(ctx_.get_executor());
      auto t0 = Clock::now();
      auto err = co_await Open(*conn, k);
      k += o_.conns;
      if (err) {
        ++c_.errors[size_t(*err)];
        // A refusing target would otherwise spin this loop.
        co_await SleepUntil(backoff, Clock::now() + std::chrono::milliseconds(10));
        continue;
      }
      upgrade_.Record(Micros(Clock::now() - t0));
      ++c_.upgrades;
      conn->Close();
      ++c_.closes;
    }
  }

  const Options& o_;
  uint32_t index_;
  uint32_t count_;
  std::function<void(WorkerMsg, std::string_view)> send_;

  asio::io_context ctx_{1};
  asio::posix::stream_descriptor control_;
  char control_byte_[1] = {};
  asio::steady_timer stop_signal_;
  asio::steady_timer go_signal_;
  asio::steady_timer progress_timer_;
  asio::steady_timer drain_signal_;
  asio::steady_timer slot_signal_;
  std::mt19937_64 rng_;

  std::vector<tcp::endpoint> targets_;
  std::vector<std::string> requests_;  // the upgrade request for each target (its Host header)
  int64_t start_wall_ = 0;
  uint64_t type_weight_total_ = 0;

  std::map<std::string, Group> groups_;
  std::vector<std::unique_ptr<Node>> nodes_;
  uint64_t generation_ = 0;
  uint32_t connecting_ = 0;
  uint32_t upgrade_loops_ = 0;
  uint64_t outstanding_ = 0;
  bool running_ = false;
  bool stop_requested_ = false;
  bool go_ = false;
  bool finished_ = false;
  Clock::time_point run_start_;

  Counters c_;
  Histogram latency_;
  Histogram latency_full_;
  Histogram latency_arrival_;   // latency_'s answers timed by the kernel's receive stamp (--arrival-stamps)
  Histogram latency_interval_;  // answers since the last progress message
  Clock::time_point latency_from_;  // reports sent before this stay out of latency_ and latency_full_
  Histogram upgrade_;
  Histogram failover_;
  Result result_;
};

}  // namespace

RoleMessage ParseRoleMessage(std::string_view text) {
  // The target writes role messages compactly: {"key":"master","value":{"Fd":"10.1.2.3:57","Level":1}}.
  auto field = [&](std::string_view name) -> std::string_view {
    auto p = text.find(name);
    if (p == std::string_view::npos) return {};
    p += name.size();
    auto q = text.find('"', p);
    if (q == std::string_view::npos) return {};
    return text.substr(p, q - p);
  };
  if (text.substr(0, 8) != "{\"key\":\"") return {};
  return {field("\"key\":\""), field("\"Fd\":\"")};
}

uint32_t GidOf(const Options& o, uint64_t node) { return uint32_t(node % o.EffectiveGroups()); }

uint32_t WorkerOf(const Options& o, uint64_t node) {
  if (o.scenario == Scenario::kIdle || o.scenario == Scenario::kUpgrade) return uint32_t(node % o.procs);
  return GidOf(o, node) % o.procs;
}

Result RunWorker(const Options& o, uint32_t index, uint32_t count, int control_fd,
                 const std::function<void(WorkerMsg, std::string_view)>& send) {
  // The worker process ends right after this returns, so the fleet is left to the exit rather than torn
  // down: its suspended coroutines and sockets go with the process.
  auto* fleet = new Fleet(o, index, count, control_fd, send);
  return fleet->Run();
}

}  // namespace kiv::bench
