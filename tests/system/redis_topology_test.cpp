// The service on a Redis that changes under it while nodes report: a cluster moving slots to another
// primary, and a Sentinel set replacing a killed primary with its replica.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "fixtures/io.h"
#include "fixtures/redis_cluster.h"
#include "fixtures/redis_sentinel.h"
#include "fixtures/report_loop.h"
#include "fixtures/service.h"

namespace kiv::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The period of a group's update lock (SET lock:<group> ... EX 5 NX).
constexpr auto kLockPeriod = 5s;
// On top of it, for a loaded two-core machine.
constexpr auto kMargin = 3s;

milliseconds Ms(Clock::duration d) { return std::chrono::duration_cast<milliseconds>(d); }

// The keys of the election a report of the node touches: its record, and its group's rank set, master
// list and update lock (every node here has NodeType 16, partition p2).
std::vector<std::string> KeysOf(const ReportLoop::Node& n) {
  const std::string group = n.gid + ":p2";
  return {"info:" + n.fd, "rank:" + group, "master:" + group, "lock:" + group};
}

// Gids whose master list lies in one of the slots (when inside is set) or whose group keys all lie
// outside them.
std::vector<std::string> PickGids(const std::set<int>& slots, bool inside, size_t count,
                                  const std::string& prefix) {
  std::vector<std::string> out;
  for (int k = 0; out.size() < count; ++k) {
    const std::string gid = prefix + std::to_string(k);
    const std::string group = gid + ":p2";
    auto in = [&](const std::string& key) { return slots.contains(RedisClusterSet::KeySlot(key)); };
    bool any = in("master:" + group) || in("rank:" + group) || in("lock:" + group);
    if (inside ? in("master:" + group) : !any) out.push_back(gid);
  }
  return out;
}

// 400 slots of one primary move to another while 24 nodes in 12 groups report about 20 times a second
// each. Half the groups have their master list in the moving slots. The service follows the
// slots: a group none of whose keys moved is answered every time, and a group whose keys did move goes
// unanswered for at most a lock period (plus a margin), during the move or just after it.
TEST(RedisClusterReshard, UnderLoadOnlyTheMovedGroupsMayMissAnswersAndForNoMoreThanALockPeriod) {
  RedisClusterSet cluster;
  Service svc({.files = {{"server-dev.yaml", ServerYaml(cluster.entry())}}});

  const size_t from = cluster.Owner(0), to = (from + 1) % cluster.size();
  constexpr int kMove = 400;
  const auto owned = cluster.SlotsOf(from);
  // redis-cli moves the lowest slots of the source.
  const std::set<int> moving(owned.begin(), owned.begin() + kMove);
  auto moving_gids = PickGids(moving, true, 6, "mv");
  auto staying_gids = PickGids(moving, false, 6, "st");
  std::vector<std::string> gids = moving_gids;
  gids.insert(gids.end(), staying_gids.begin(), staying_gids.end());

  // Filler keys in the slot of each moving master list (same hash tag) make that slot take a while to
  // move, so reports also come while its keys are split between the two nodes: the source then answers
  // ASK for what has already gone.
  for (const auto& gid : moving_gids) {
    std::vector<std::string> mset = {"MSET"};
    for (int k = 0; k < 3000; ++k) {
      mset.push_back("{master:" + gid + ":p2}:filler:" + std::to_string(k));
      mset.push_back("x");
    }
    ASSERT_EQ(cluster.Cli(mset), "OK");
  }
  ReportLoop loop({.gids = gids, .nodes_per_gid = 2, .interval = 50ms, .patience = 3s});
  ASSERT_TRUE(loop.connected());
  const auto begin = Clock::now();
  ASSERT_TRUE(loop.WaitAllAnsweredAfter(begin, 20s)) << "the service answers before the move";
  std::this_thread::sleep_for(1s);

  RedisServer::Monitor target(cluster.node(to));
  const auto move_started = Clock::now();
  const std::set<int> moved = cluster.Reshard(from, to, kMove);
  const auto move_ended = Clock::now();
  ASSERT_EQ(moved, moving);
  target.Sync();
  // The service's commands that followed an ASK to the new owner.
  size_t asking = 0;
  for (const auto& line : target.Lines())
    asking += line.starts_with("\"ASKING\"") || line.starts_with("\"asking\"");
  // Every node answered again after the move, then a little more of the steady load.
  bool resumed = loop.WaitAllAnsweredAfter(move_ended, kLockPeriod + kMargin);
  std::this_thread::sleep_for(500ms);
  loop.Stop();
  auto nodes = loop.Nodes();
  EXPECT_TRUE(resumed) << "a node was not answered within a lock period after the move";
  ASSERT_FALSE(svc.Wait(100ms).has_value()) << "the service must keep running\n" << svc.Stderr();

  // Which groups had a key move: the group's own keys, or a record of one of its nodes.
  std::set<std::string> touched;
  for (const auto& n : nodes) {
    ASSERT_FALSE(n.fd.empty()) << n.id << " was never answered";
    for (const auto& key : KeysOf(n)) {
      if (moved.contains(RedisClusterSet::KeySlot(key))) touched.insert(n.gid);
    }
  }
  for (const auto& gid : moving_gids) EXPECT_TRUE(touched.contains(gid)) << gid;

  size_t reports = 0, during = 0;
  std::map<std::string, std::pair<Clock::time_point, Clock::time_point>> gaps;  // first, last unanswered
  for (const auto& n : nodes) {
    for (const auto& r : n.reports) {
      ++reports;
      if (r.sent >= move_started && r.sent <= move_ended) ++during;
      if (r.answered) {
        EXPECT_EQ(r.role, "master") << n.id;
        continue;
      }
      const auto at = Ms(r.sent - move_started).count();
      EXPECT_TRUE(touched.contains(n.gid))
          << n.id << ": a report " << at << " ms after the move started went unanswered, and no key of "
          << n.gid << " moved";
      EXPECT_GE(r.sent, move_started - 3s /* its patience */)
          << n.id << " unanswered " << at << " ms after the move started";
      EXPECT_LE(r.sent, move_ended + kLockPeriod + kMargin)
          << n.id << " unanswered " << at << " ms after the move started; the move took "
          << Ms(move_ended - move_started).count() << " ms";
      auto [it, first] = gaps.try_emplace(n.gid, r.sent, r.sent);
      if (!first) {
        it->second.first = std::min(it->second.first, r.sent);
        it->second.second = std::max(it->second.second, r.sent);
      }
    }
  }
  for (const auto& [gid, gap] : gaps) {
    EXPECT_LE(gap.second - gap.first, kLockPeriod + kMargin)
        << gid << " went unanswered over " << Ms(gap.second - gap.first).count() << " ms";
  }
  EXPECT_GE(during, nodes.size()) << "too few reports while the slots moved (" << reports << " in all)";
  EXPECT_GT(asking, 0u) << "no report came while a master list's slot was half moved";

  // The moved master lists now live on the new owner and still name both nodes of their group.
  for (const auto& gid : moving_gids) {
    EXPECT_EQ(cluster.node(to).Cli({"EXISTS", "master:" + gid + ":p2"}), "1") << gid;
  }
  for (const auto& n : nodes) {
    EXPECT_NE(cluster.Cli({"GET", "master:" + n.gid + ":p2"}).find("\"" + n.fd + "\""), std::string::npos)
        << n.id << " (" << n.fd << ") is missing from the master list of " << n.gid;
  }
}

// The service's log entries with this message (production form: one JSON object a line).
std::vector<boost::json::object> LogEntries(const Service& svc, const std::string& msg) {
  std::vector<boost::json::object> out;
  std::istringstream in(svc.Stdout());
  for (std::string line; std::getline(in, line);) {
    boost::system::error_code ec;
    auto v = boost::json::parse(line, ec);
    if (ec || !v.is_object()) continue;
    const auto* m = v.as_object().if_contains("msg");
    if (m != nullptr && m->is_string() && m->as_string() == msg) out.push_back(v.as_object());
  }
  return out;
}

std::string Text(const boost::json::object& o, const char* key) {
  const auto* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->as_string()) : "";
}

// The primary is killed while 16 nodes in 8 groups report. The sentinels promote the replica; from the
// moment a sentinel names it, every node is answered again within two seconds, through the new primary,
// and the switch is logged once with both addresses.
TEST(RedisSentinelFailover, KilledPrimaryIsFollowedWithinTwoSecondsOfThePromotionAndLoggedOnce) {
  RedisSentinelSet redis;
  const std::string yaml = ServerYaml(redis.entry());
  Service svc({.files = {{"server-prod.yaml", yaml}, {"server-dev.yaml", yaml}}, .env = {{"MODE", "prod"}}});

  std::vector<std::string> gids;
  for (int k = 0; k < 8; ++k) gids.push_back("fo" + std::to_string(k));
  // A short patience: a report lost with the primary is soon followed by the next one.
  ReportLoop loop({.gids = gids, .nodes_per_gid = 2, .interval = 50ms, .patience = 300ms});
  ASSERT_TRUE(loop.connected());
  ASSERT_TRUE(loop.WaitAllAnsweredAfter(Clock::now(), 20s)) << "the service answers before the failover";
  std::this_thread::sleep_for(1s);

  const std::string old_primary = redis.KillPrimary();
  const auto killed = Clock::now();
  auto promotion = redis.WaitPromotion(60s);
  ASSERT_TRUE(promotion.has_value()) << "no sentinel promoted the replica";
  ASSERT_EQ(promotion->from, old_primary);
  loop.WaitAllAnsweredAfter(promotion->seen, 5s);
  std::this_thread::sleep_for(1s);
  loop.Stop();
  const auto nodes = loop.Nodes();

  ASSERT_FALSE(svc.Wait(100ms).has_value()) << "the service must keep running\n" << svc.Stderr();
  for (const auto& n : nodes) {
    std::optional<Clock::time_point> first;
    for (const auto& r : n.reports) {
      if (r.answered && *r.answered >= promotion->seen) {
        first = r.answered;
        break;
      }
    }
    ASSERT_TRUE(first.has_value()) << n.id << " was not answered after the promotion";
    EXPECT_LE(*first - promotion->seen, 2s)
        << n.id << " answered again only " << Ms(*first - promotion->seen).count()
        << " ms after the promotion, which came " << Ms(promotion->seen - killed).count()
        << " ms after the kill";
    EXPECT_FALSE(n.closed) << n.id << ": the service closed the connection";
  }

  // The pool and the subscription moved to the promoted replica (the sentinels' own connections, which
  // they name, left out).
  const RedisServer& primary = redis.Primary();
  EXPECT_EQ(primary.host(), promotion->addr);
  EXPECT_EQ(primary.Cli({"PUBSUB", "NUMSUB", "kiv-master"}), "kiv-master\n1");
  size_t pool = 0;
  for (const auto& c : primary.ClientList("normal")) pool += c.find(" name=sentinel-") == std::string::npos;
  EXPECT_GE(pool, 1u);
  for (const auto& n : nodes) {
    EXPECT_NE(primary.Cli({"GET", "master:" + n.gid + ":p2"}).find("\"" + n.fd + "\""), std::string::npos)
        << n.id;
  }

  auto switched = LogEntries(svc, "redis primary switched");
  ASSERT_EQ(switched.size(), 1u) << svc.Stdout();
  EXPECT_EQ(Text(switched[0], "level"), "warn");
  EXPECT_EQ(Text(switched[0], "master"), redis.master_name());
  EXPECT_EQ(Text(switched[0], "from"), old_primary);
  EXPECT_EQ(Text(switched[0], "to"), promotion->addr);
}

}  // namespace
}  // namespace kiv::test
