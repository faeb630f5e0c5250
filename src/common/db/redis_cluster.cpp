// The Cluster client: a node client per primary, and a slot map saying which one holds each key.
//
// The map comes from CLUSTER SLOTS, asked of any node it knows (the seeds at first), once before the
// first command and again whenever a node says a slot moved (MOVED: the slot is pointed at the new node
// at once and the whole map is asked for again in the background) or a node stops answering (its
// replica may have taken over). ASK, a slot being moved, sends that one command to the named node after
// ASKING; TRYAGAIN, keys of one MGET split by a move, waits a moment and asks again. A redirection is
// the node refusing to run the command, so following it is no retry; a command that failed on this side
// is never sent again.
//
// Commands of several slots cannot run on one node in one command: an MGET is split per slot, the
// slots' MGETs go out as one pipeline per node, all nodes at once, and the values are put back in key
// order. Announcements go out with PUBLISH, which every node passes to the subscribers of all; the
// subscription stays on one node and moves when that node leaves the map.
#include "common/db/redis_cluster.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <map>
#include <mutex>

#include "common/base/steady_timer.h"
#include "common/db/redis_conn.h"
#include "common/db/redis_node.h"
#include "common/log/log.h"

namespace kiv::db::detail {

uint16_t Crc16(std::string_view data) {
  static constexpr auto kTable = [] {
    std::array<uint16_t, 256> t{};
    for (unsigned i = 0; i < 256; ++i) {
      uint16_t crc = uint16_t(i << 8);
      for (int b = 0; b < 8; ++b) crc = uint16_t((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
      t[i] = crc;
    }
    return t;
  }();
  uint16_t crc = 0;
  for (unsigned char c : data) crc = uint16_t((crc << 8) ^ kTable[((crc >> 8) ^ c) & 0xff]);
  return crc;
}

uint16_t KeySlot(std::string_view key) {
  size_t open = key.find('{');
  if (open != std::string_view::npos) {
    size_t close = key.find('}', open + 1);
    if (close != std::string_view::npos && close > open + 1) key = key.substr(open + 1, close - open - 1);
  }
  return uint16_t(Crc16(key) % kClusterSlots);
}

namespace {

bool EqualFold(std::string_view a, std::string_view b) {
  auto up = [](char c) { return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c; };
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return up(x) == up(y); });
}

}  // namespace

std::optional<uint16_t> CommandSlot(const std::vector<std::string>& args) {
  if (args.size() < 2) return std::nullopt;
  static constexpr std::array<std::string_view, 18> kKeyless = {
      "PING",   "ECHO",   "INFO", "SCAN",    "DBSIZE", "FLUSHALL",  "FLUSHDB", "KEYS", "CLUSTER",
      "CLIENT", "CONFIG", "TIME", "COMMAND", "AUTH",   "RANDOMKEY", "HELLO",   "ROLE", "SUBSCRIBE"};
  for (auto k : kKeyless) {
    if (EqualFold(args[0], k)) return std::nullopt;
  }
  if (EqualFold(args[0], "EVAL") || EqualFold(args[0], "EVALSHA")) {
    if (args.size() < 4 || args[2] == "0") return std::nullopt;
    return KeySlot(args[3]);
  }
  return KeySlot(args[1]);
}

std::vector<SlotGroup> GroupBySlot(std::span<const std::string> keys) {
  std::vector<SlotGroup> groups;
  for (size_t i = 0; i < keys.size(); ++i) {
    uint16_t slot = KeySlot(keys[i]);
    auto g = std::find_if(groups.begin(), groups.end(), [&](const SlotGroup& x) { return x.slot == slot; });
    if (g == groups.end()) {
      groups.push_back(SlotGroup{slot, {}});
      g = groups.end() - 1;
    }
    g->indexes.push_back(i);
  }
  return groups;
}

std::vector<std::string> GroupCommand(std::span<const std::string> keys, const SlotGroup& group) {
  std::vector<std::string> cmd;
  cmd.reserve(group.indexes.size() + 1);
  cmd.push_back("MGET");
  for (size_t i : group.indexes) cmd.push_back(keys[i]);
  return cmd;
}

Result<Reply> AssembleMget(size_t key_count, const std::vector<SlotGroup>& groups,
                           std::vector<Result<Reply>> replies) {
  Result<Reply> out;
  out.value.type = Reply::Type::kArray;
  out.value.elements.resize(key_count);
  for (size_t g = 0; g < groups.size(); ++g) {
    if (g >= replies.size()) {
      out = Result<Reply>{Reply{}, ProtocolError("MGET group without a reply")};
      return out;
    }
    Result<Reply>& r = replies[g];
    if (!r.Ok()) return Result<Reply>{Reply{}, r.err};
    if (r.value.type != Reply::Type::kArray || r.value.elements.size() != groups[g].indexes.size())
      return Result<Reply>{Reply{}, ProtocolError("MGET reply does not match its keys")};
    for (size_t k = 0; k < groups[g].indexes.size(); ++k) {
      size_t at = groups[g].indexes[k];
      if (at >= key_count) return Result<Reply>{Reply{}, ProtocolError("MGET key out of range")};
      out.value.elements[at] = std::move(r.value.elements[k]);
    }
  }
  return out;
}

Redirect ParseRedirect(std::string_view text) {
  Redirect r;
  auto word = [&]() {
    size_t sp = text.find(' ');
    std::string_view w = text.substr(0, sp);
    text = sp == std::string_view::npos ? std::string_view() : text.substr(sp + 1);
    return w;
  };
  std::string_view kind = word();
  if (kind == "TRYAGAIN") {
    r.kind = Redirect::Kind::kTryAgain;
    return r;
  }
  if (kind != "MOVED" && kind != "ASK") return r;
  std::string_view slot = word();
  std::string_view addr = word();
  unsigned value = 0;
  auto [end, ec] = std::from_chars(slot.data(), slot.data() + slot.size(), value);
  size_t colon = addr.rfind(':');
  if (ec != std::errc() || end != slot.data() + slot.size() || value >= kClusterSlots ||
      colon == std::string_view::npos || colon + 1 == addr.size())
    return r;
  std::string_view host = addr.substr(0, colon);
  if (host.find(':') != std::string_view::npos && !host.starts_with('[')) {
    r.host = "[" + std::string(host) + "]" + std::string(addr.substr(colon));
  } else {
    r.host = std::string(addr);
  }
  r.kind = kind == "MOVED" ? Redirect::Kind::kMoved : Redirect::Kind::kAsk;
  r.slot = uint16_t(value);
  return r;
}

namespace {
namespace asio = boost::asio;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// Redirections one command follows before it fails with the last one: a slot moves once at a time, so
// more than a few mean the nodes disagree.
constexpr int kMaxHops = 5;
// TRYAGAIN: the keys of one multi-key command are split between two nodes while their slot moves, which
// lasts as long as the move of that slot's keys. Up to about a second of waiting, apart from the hops.
constexpr std::chrono::milliseconds kTryAgainWait{25};
constexpr int kMaxTryAgain = 40;
// Least time between two background map refreshes: a reshard answers MOVED for every key of a moved
// slot, and one refresh tells about all of them.
constexpr std::chrono::milliseconds kRefreshSpacing{100};
constexpr uint16_t kNoNode = 0xffff;
// The map is also asked for this often without a reason: a failover that no command of this client ran
// into (an idle instance) still moves the subscription off a node that left.
constexpr std::chrono::seconds kRefreshPeriod{5};

struct SlotMap {
  std::array<uint16_t, kClusterSlots> owner;  // index into nodes, kNoNode when no node serves the slot
  std::vector<std::shared_ptr<NodeClient>> nodes;
  SlotMap() { owner.fill(kNoNode); }
};

bool OwnFailure(const Error& err) { return err.Text().starts_with("redis: "); }

// "host:port" with the host of the node that answered when a reply leaves the host out.
std::string FillHost(const std::string& addr, const std::string& answered_by) {
  if (!addr.starts_with(':')) return addr;
  auto ep = ParseHost(answered_by);
  std::string host = ep.host.find(':') != std::string::npos ? "[" + ep.host + "]" : ep.host;
  return host + addr;
}

std::string EndpointOf(const Reply& node, const std::string& answered_by) {
  // [ip, port, id, ...]: an empty ip is the node that answered, "?" one without a known endpoint.
  if (node.type != Reply::Type::kArray || node.elements.size() < 2) return "";
  const std::string& ip = node.elements[0].str;
  if (ip == "?" || node.elements[1].type != Reply::Type::kInteger) return "";
  std::string port = std::to_string(node.elements[1].integer);
  if (ip.empty()) return FillHost(":" + port, answered_by);
  return ip.find(':') != std::string::npos ? "[" + ip + "]:" + port : ip + ":" + port;
}

// Runs the tasks at once on ex and gives their results in their order.
template <class T>
asio::awaitable<std::vector<T>> WhenAll(std::vector<asio::awaitable<T>> tasks) {
  auto ex = co_await asio::this_coro::executor;
  using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, size_t)>;
  auto done = std::make_shared<Channel>(ex, tasks.size());
  auto results = std::make_shared<std::vector<T>>(tasks.size());
  for (size_t i = 0; i < tasks.size(); ++i) {
    asio::co_spawn(ex, std::move(tasks[i]), [done, results, i](std::exception_ptr e, T value) {
      if (!e) (*results)[i] = std::move(value);
      done->try_send(boost::system::error_code(), i);
    });
  }
  for (size_t n = 0; n < tasks.size(); ++n) co_await done->async_receive(kTuple);
  co_return std::move(*results);
}

class ClusterClient final : public RedisClient {
 public:
  ClusterClient(asio::any_io_executor ex, RedisOptions opts, std::shared_ptr<TlsClient> tls)
      : ex_(std::move(ex)),
        opts_(std::move(opts)),
        tls_(std::move(tls)),
        refresh_timer_(std::make_shared<SteadyTimer>(ex_)) {
    seeds_ = opts_.addrs.empty() ? std::vector<std::string>{opts_.host} : opts_.addrs;
    sub_node_ = MakeNodeClient(ex_, NodeOptions(seeds_.front()), tls_, stats_);
  }

  // The first map is asked for at once, before any command needs it; then every kRefreshPeriod.
  void Start() {
    std::weak_ptr<ClusterClient> weak = std::static_pointer_cast<ClusterClient>(shared_from_this());
    asio::co_spawn(ex_, KeepFresh(weak, refresh_timer_), asio::detached);
  }

  ~ClusterClient() override { Close(); }

  asio::awaitable<Result<Reply>> Command(std::vector<std::string> args) override {
    auto self = shared_from_this();
    auto hooks = Hooks();
    if (hooks) {
      for (const auto& h : *hooks) h->BeforeProcess(args);
    }
    Result<Reply> r = co_await One(args);
    if (hooks) {
      for (const auto& h : *hooks) h->AfterProcess(args, r.Ok() ? &r.value : nullptr, r.err);
    }
    co_return r;
  }

  asio::awaitable<std::vector<Result<Reply>>> Pipeline(std::vector<std::vector<std::string>> cmds) override {
    auto self = shared_from_this();
    auto hooks = Hooks();
    if (hooks) {
      for (const auto& h : *hooks) h->BeforeProcessPipeline(cmds);
    }
    std::vector<Result<Reply>> results = co_await Scatter(cmds);
    if (hooks) {
      for (const auto& h : *hooks) h->AfterProcessPipeline(cmds, results);
    }
    co_return results;
  }

  std::shared_ptr<Subscription> Subscribe(std::vector<std::string> channels, size_t queue_capacity) override {
    return sub_node_->Subscribe(std::move(channels), queue_capacity);
  }

  void AddHook(std::shared_ptr<Hook> hook) override { hooks_.Add(std::move(hook)); }

  const RedisOptions& options() const override { return opts_; }
  const std::shared_ptr<RedisStats>& stats() const override { return stats_; }

  void Close() override {
    std::vector<std::shared_ptr<NodeClient>> nodes;
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
      for (auto& [host, node] : nodes_) nodes.push_back(node);
    }
    for (auto& n : nodes) n->Close();
    sub_node_->Close();
    asio::post(ex_, [timer = refresh_timer_] { timer->cancel(); });
  }

 private:
  using MapPtr = std::shared_ptr<const SlotMap>;

  HookSet::List Hooks() { return hooks_.Get(); }

  RedisOptions NodeOptions(const std::string& host) const {
    RedisOptions o = opts_;
    o.host = host;
    o.cluster = false;
    o.addrs.clear();
    return o;
  }

  // The client of the node at host, made on first use and kept: a node that leaves the map has no
  // connections left once its last command ended, and it may come back.
  std::shared_ptr<NodeClient> Node(const std::string& host) {
    std::lock_guard lock(mu_);
    auto& node = nodes_[host];
    if (!node) {
      node = MakeNodeClient(ex_, NodeOptions(host), tls_, stats_);
      if (closed_) node->Close();
    }
    return node;
  }

  bool IsClosed() {
    std::lock_guard lock(mu_);
    return closed_;
  }

  MapPtr Map() {
    std::lock_guard lock(mu_);
    return map_;
  }

  // The map, asked for first when there is none yet; null when no node would tell.
  asio::awaitable<MapPtr> CurrentMap() {
    if (auto map = Map()) co_return map;
    co_await Refresh();
    co_return Map();
  }

  std::shared_ptr<NodeClient> NodeOf(const SlotMap& map, std::optional<uint16_t> slot) {
    if (!slot) return map.nodes.empty() ? nullptr : map.nodes.front();
    uint16_t at = map.owner[*slot];
    return at == kNoNode ? nullptr : map.nodes[at];
  }

  // Sends one command where its slot lives and follows redirections.
  asio::awaitable<Result<Reply>> Route(const std::vector<std::string>& args, std::optional<uint16_t> slot) {
    std::shared_ptr<NodeClient> ask;  // the node an ASK named, for the next hop only
    Result<Reply> r;
    int waits = 0;
    for (int hop = 0;; ++hop) {
      std::shared_ptr<NodeClient> node = std::move(ask);
      if (node) {
        std::vector<std::vector<std::string>> asking(2);
        asking[0].push_back("ASKING");
        asking[1] = args;
        auto both = co_await node->Pipeline(std::move(asking));
        r = both.size() == 2 ? std::move(both[1]) : Result<Reply>{Reply{}, ProtocolError("ASKING lost")};
      } else {
        auto map = co_await CurrentMap();
        if (!map) co_return Result<Reply>{Reply{}, Unmapped()};
        node = NodeOf(*map, slot);
        if (!node) {
          RequestRefresh();
          co_return Result<Reply>{Reply{}, Error("redis: cluster slot " + std::to_string(slot.value_or(0)) +
                                                 " is served by no node")};
        }
        r = co_await node->Command(args);
      }
      if (r.Ok()) co_return r;
      Redirect red = ParseRedirect(r.err.Text());
      if (red.kind == Redirect::Kind::kNone) {
        // The node may have failed and its replica taken its slots over; CLUSTERDOWN may be a map
        // that changed. The command itself is not sent again.
        if (OwnFailure(r.err) || r.err.Text().starts_with("CLUSTERDOWN")) RequestRefresh();
        co_return r;
      }
      if (red.kind == Redirect::Kind::kTryAgain) {
        if (++waits > kMaxTryAgain) co_return r;
        --hop;
      } else if (hop + 1 >= kMaxHops) {
        co_return r;
      }
      switch (red.kind) {
        case Redirect::Kind::kMoved:
          Moved(red.slot, FillHost(red.host, node->host()));
          slot = red.slot;
          break;
        case Redirect::Kind::kAsk:
          ask = Node(FillHost(red.host, node->host()));
          break;
        case Redirect::Kind::kTryAgain: {
          SteadyTimer timer(co_await asio::this_coro::executor, kTryAgainWait);
          co_await timer.async_wait(kTuple);
          break;
        }
        case Redirect::Kind::kNone:
          break;
      }
    }
  }

  static bool MultiSlotMget(const std::vector<std::string>& cmd) {
    if (cmd.size() <= 2 || !EqualFold(cmd[0], "MGET")) return false;
    const uint16_t first = KeySlot(cmd[1]);
    return std::any_of(cmd.begin() + 2, cmd.end(), [&](const std::string& k) { return KeySlot(k) != first; });
  }

  // One command where it belongs: an MGET over several slots in parts, anything else by its slot.
  asio::awaitable<Result<Reply>> One(const std::vector<std::string>& cmd) {
    if (MultiSlotMget(cmd)) co_return co_await Mget(cmd);
    co_return co_await Route(cmd, CommandSlot(cmd));
  }

  asio::awaitable<Result<Reply>> Mget(const std::vector<std::string>& args) {
    std::span<const std::string> keys = std::span(args).subspan(1);
    auto groups = GroupBySlot(keys);
    std::vector<std::vector<std::string>> parts;
    parts.reserve(groups.size());
    for (const auto& g : groups) parts.push_back(GroupCommand(keys, g));
    co_return AssembleMget(keys.size(), groups, co_await Scatter(parts));
  }

  // Commands of one node go out together as one pipeline, all nodes at once; results come back in the
  // commands' order. A command without a node to go to, an MGET over several slots, and one a node
  // redirected are then sent alone, in order.
  asio::awaitable<std::vector<Result<Reply>>> Scatter(const std::vector<std::vector<std::string>>& cmds) {
    std::vector<Result<Reply>> results(cmds.size());
    auto map = co_await CurrentMap();
    std::map<NodeClient*, std::pair<std::shared_ptr<NodeClient>, std::vector<size_t>>> by_node;
    std::vector<size_t> alone;
    for (size_t i = 0; i < cmds.size(); ++i) {
      auto node = map && !MultiSlotMget(cmds[i]) ? NodeOf(*map, CommandSlot(cmds[i])) : nullptr;
      if (!node) {
        alone.push_back(i);
        continue;
      }
      auto& entry = by_node[node.get()];
      entry.first = node;
      entry.second.push_back(i);
    }
    std::vector<asio::awaitable<std::vector<Result<Reply>>>> tasks;
    std::vector<const std::vector<size_t>*> order;
    for (auto& [key, entry] : by_node) {
      std::vector<std::vector<std::string>> part;
      part.reserve(entry.second.size());
      for (size_t i : entry.second) part.push_back(cmds[i]);
      tasks.push_back(entry.first->Pipeline(std::move(part)));
      order.push_back(&entry.second);
    }
    auto parts = co_await WhenAll(std::move(tasks));
    for (size_t n = 0; n < parts.size(); ++n) {
      const auto& indexes = *order[n];
      for (size_t k = 0; k < indexes.size(); ++k) {
        Result<Reply>& r = results[indexes[k]];
        // A node's part that ended without its replies (the task threw) fails its commands, never
        // leaves them looking answered.
        r = k < parts[n].size()
                ? std::move(parts[n][k])
                : Result<Reply>{Reply{}, Error("redis: cluster request ended without a reply")};
        if (r.Ok()) continue;
        if (ParseRedirect(r.err.Text()).kind != Redirect::Kind::kNone) {
          alone.push_back(indexes[k]);
        } else if (OwnFailure(r.err)) {
          RequestRefresh();
        }
      }
    }
    std::sort(alone.begin(), alone.end());
    for (size_t i : alone) results[i] = co_await One(cmds[i]);
    co_return results;
  }

  Error Unmapped() {
    std::lock_guard lock(mu_);
    return Error("redis: cluster slot map unknown (" + (map_error_.empty() ? "not asked yet" : map_error_) +
                 ")");
  }

  // MOVED: the slot lives elsewhere now. It points there at once; the rest of the map follows.
  void Moved(uint16_t slot, const std::string& host) {
    auto node = Node(host);
    {
      std::lock_guard lock(mu_);
      auto next = map_ ? std::make_shared<SlotMap>(*map_) : std::make_shared<SlotMap>();
      auto at = std::find(next->nodes.begin(), next->nodes.end(), node);
      if (at == next->nodes.end()) {
        next->nodes.push_back(node);
        at = next->nodes.end() - 1;
      }
      next->owner[slot] = uint16_t(at - next->nodes.begin());
      map_ = std::move(next);
    }
    RequestRefresh();
  }

  // Holds the client only while a refresh runs, so an unused client can go away; Close cancels the wait.
  static asio::awaitable<void> KeepFresh(std::weak_ptr<ClusterClient> weak,
                                         std::shared_ptr<SteadyTimer> timer) {
    for (;;) {
      {
        auto self = weak.lock();
        if (!self || self->IsClosed()) co_return;
        co_await self->Refresh();
      }
      timer->expires_after(kRefreshPeriod);
      auto [ec] = co_await timer->async_wait(kTuple);
      if (ec) co_return;
    }
  }

  // Asks for the map in the background unless a refresh runs or one ended moments ago.
  void RequestRefresh() {
    {
      std::lock_guard lock(mu_);
      if (closed_ || refreshing_ || SteadyClock::now() - refreshed_at_ < kRefreshSpacing) return;
    }
    auto self = std::static_pointer_cast<ClusterClient>(shared_from_this());
    asio::co_spawn(
        ex_, [self]() -> asio::awaitable<void> { co_await self->Refresh(); }, asio::detached);
  }

  // Asks for the map; concurrent callers wait for the one refresh in flight instead of each asking.
  asio::awaitable<void> Refresh() {
    using Waiter = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
    std::shared_ptr<Waiter> wait;
    {
      std::lock_guard lock(mu_);
      if (closed_) co_return;
      if (refreshing_) {
        wait = std::make_shared<Waiter>(ex_, 1);
        waiters_.push_back(wait);
      } else {
        refreshing_ = true;
      }
    }
    if (wait) {
      co_await wait->async_receive(kTuple);
      co_return;
    }
    co_await AskForMap();
    std::vector<std::shared_ptr<Waiter>> waiters;
    {
      std::lock_guard lock(mu_);
      refreshing_ = false;
      refreshed_at_ = SteadyClock::now();
      waiters.swap(waiters_);
    }
    for (auto& w : waiters) w->try_send(boost::system::error_code());
  }

  // CLUSTER SLOTS of the known nodes and then the seeds, in turn, until one answers.
  asio::awaitable<void> AskForMap() {
    std::vector<std::string> hosts;
    if (auto map = Map()) {
      for (const auto& n : map->nodes) hosts.push_back(n->host());
    }
    for (const auto& s : seeds_) {
      if (std::find(hosts.begin(), hosts.end(), s) == hosts.end()) hosts.push_back(s);
    }
    std::string why;
    for (const auto& host : hosts) {
      std::vector<std::string> cmd{"CLUSTER", "SLOTS"};
      auto r = co_await Node(host)->Command(std::move(cmd));
      if (!r.Ok()) {
        why = host + ": " + CauseText(r.err);
        continue;
      }
      if (r.value.type != Reply::Type::kArray || r.value.elements.empty()) {
        why = host + ": CLUSTER SLOTS gave no slots";
        continue;
      }
      Install(r.value, host);
      co_return;
    }
    std::lock_guard lock(mu_);
    if (map_error_ != why) {
      log::Default().Errorw("redis cluster map unavailable", "cause", why);
      map_error_ = why;
    }
  }

  // Builds the map from a CLUSTER SLOTS reply: [start, end, primary, replicas...] per range.
  void Install(const Reply& slots, const std::string& answered_by) {
    auto next = std::make_shared<SlotMap>();
    std::map<std::string, uint16_t> index;
    for (const Reply& range : slots.elements) {
      if (range.type != Reply::Type::kArray || range.elements.size() < 3) continue;
      int64_t start = range.elements[0].integer, end = range.elements[1].integer;
      std::string host = EndpointOf(range.elements[2], answered_by);
      if (host.empty() || start < 0 || end >= int64_t(kClusterSlots) || start > end) continue;
      auto [it, added] = index.emplace(host, uint16_t(next->nodes.size()));
      if (added) next->nodes.push_back(Node(host));
      for (int64_t s = start; s <= end; ++s) next->owner[size_t(s)] = it->second;
    }
    std::string sub_host = sub_node_->host();
    bool sub_moves = !next->nodes.empty() && !index.contains(sub_host);
    std::string to = sub_moves ? next->nodes.front()->host() : "";
    {
      std::lock_guard lock(mu_);
      if (!map_error_.empty())
        log::Default().Infow("redis cluster map available again", "nodes", index.size());
      map_error_.clear();
      map_ = std::move(next);
    }
    // The subscription's node left the cluster (or was only a seed): announcements reach every node.
    if (sub_moves) sub_node_->Retarget(to, Error());
  }

  const asio::any_io_executor ex_;
  const RedisOptions opts_;
  const std::shared_ptr<TlsClient> tls_;
  const std::shared_ptr<RedisStats> stats_ = std::make_shared<RedisStats>();
  std::vector<std::string> seeds_;
  std::shared_ptr<NodeClient> sub_node_;  // subscriptions only
  std::shared_ptr<SteadyTimer> refresh_timer_;

  std::mutex mu_;  // guards everything below
  std::map<std::string, std::shared_ptr<NodeClient>> nodes_;
  MapPtr map_;
  std::string map_error_;  // why the last refresh failed; empty after one that worked
  bool refreshing_ = false;
  SteadyClock::time_point refreshed_at_{};
  std::vector<std::shared_ptr<asio::experimental::concurrent_channel<void(boost::system::error_code)>>>
      waiters_;
  bool closed_ = false;

  HookSet hooks_;
};

}  // namespace

std::shared_ptr<RedisClient> MakeClusterClient(asio::any_io_executor ex, RedisOptions opts,
                                               std::shared_ptr<TlsClient> tls) {
  auto c = std::make_shared<ClusterClient>(std::move(ex), std::move(opts), std::move(tls));
  c->Start();
  return c;
}

}  // namespace kiv::db::detail
