// Election decisions against a real Redis seeded with records; MONITOR shows what was written.
#include "logic/master.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/detached.hpp>
#include <limits>
#include <map>
#include <mutex>
#include <optional>

#include "common/base/clock.h"
#include "fixtures/io.h"
#include "fixtures/redis_server.h"
#include "logic/fd_index.h"
#include "logic/report.h"
#include "logic/scored_record.h"
#include "util/db.h"

namespace kiv::logic {
namespace {

using model::NodePublish;
using test::Await;

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Clock::Reset();
    model::InitNodeTypeWeight();
    db::RedisOptions opts;
    opts.host = server_.host();
    stores_.emplace(db::RedisClient::Create(IoContext().get_executor(), opts), NewCache());
    DefaultMaxMaster->store(30);
    dao_ = dao::MasterDao();
  }
  void TearDown() override { Clock::Reset(); }

  static std::shared_ptr<db::ByteCache> NewCache() {
    return std::make_shared<db::ByteCache>(db::NewByteCache(std::chrono::hours(1)));
  }
  // An empty local cache in front of the same Redis.
  void FreshCache() {
    auto redis = stores_->redis();
    stores_.reset();
    stores_.emplace(std::move(redis), NewCache());
  }

  model::Node Record(const std::string& fd, int64_t score, const std::string& gid = "g") {
    return test::ScoredRecord(fd, score, gid);
  }
  void Store(const model::Node& n) {
    ASSERT_TRUE(Await(dao_.SetNodeInfo({}, n, std::chrono::seconds(60))).Ok());
    ASSERT_TRUE(Await(dao_.AddRank({}, n)).Ok());
  }
  void SetList(const std::string& group, std::vector<std::string> ms) {
    server_.Cli({"SET", "master:" + group, model::EncodeStringList(ms)});
  }
  std::vector<std::string> List(const std::string& group) {
    auto r = Await(dao_.GetMaster({}, group));
    EXPECT_TRUE(r.Ok()) << r.err.Text();
    return r.value;
  }

  test::RedisServer server_;
  test::IoThread io_;
  ElectionState election_;
  std::optional<util::Stores> stores_;
  dao::MasterDao dao_;  // remade in SetUp, once util::rdb and util::ldb point at the test's server
};

TEST_F(EngineTest, QuotaOneTieKeepsTheMasterAndTwoPointsReplaceIt) {
  DefaultMaxMaster->store(1);
  MasterEngine engine;
  struct Case {
    int64_t candidate_score;
    std::vector<NodePublish> result;
    std::vector<std::string> list;
  };
  for (const Case& c : {Case{1001, {}, {"m:1"}}, Case{1002, {{"c:2", 1}, {"m:1", 2}}, {"c:2"}}}) {
    server_.Cli({"FLUSHALL"});
    Store(Record("m:1", 1000));
    Store(Record("c:2", c.candidate_score));
    SetList("g:p1", {"m:1"});
    test::RedisServer::Monitor monitor(server_);
    auto r = Await(engine.Confirm({}, "g:p1", {"c:2", "m:1"}));
    ASSERT_TRUE(r.Ok()) << r.err.Text();
    EXPECT_EQ(r.value, c.result) << c.candidate_score;
    EXPECT_EQ(List("g:p1"), c.list) << c.candidate_score;
    monitor.Sync();
    auto lines = monitor.Lines();
    bool wrote = std::any_of(lines.begin(), lines.end(),
                             [](const std::string& l) { return l.starts_with(R"("SET" "master:)"); });
    EXPECT_EQ(wrote, !c.result.empty()) << c.candidate_score;
  }
}

TEST_F(EngineTest, TenCandidatesAndAnEmptyListAllBecomeMastersInRankOrder) {
  MasterEngine engine;
  std::vector<std::string> ids;
  std::vector<NodePublish> expected;
  for (int i = 0; i < 10; ++i) {
    std::string fd = "h:" + std::to_string(i);
    Store(Record(fd, 900 - i));
    ids.push_back(fd);
    expected.push_back({fd, 1});
  }
  auto r = Await(engine.Confirm({}, "g:p1", ids));
  ASSERT_TRUE(r.Ok());
  EXPECT_EQ(r.value, expected);
  EXPECT_EQ(List("g:p1"), ids);
}

TEST_F(EngineTest, StrangersAndVanishedMastersLeaveTheRankSet) {
  MasterEngine engine;
  Store(Record("keep:1", 900));
  Store(Record("other:2", 950, "elsewhere"));  // its record names group elsewhere:p1
  server_.Cli({"ZADD", "rank:g:p1", "950", "other:2"});
  server_.Cli({"ZADD", "rank:g:p1", "990", "gone:3"});  // ranked, but its record has expired
  SetList("g:p1", {"gone:3", "keep:1"});
  auto r = Await(engine.Confirm({}, "g:p1", {"gone:3", "other:2", "keep:1"}));
  ASSERT_TRUE(r.Ok());
  // gone:3 is dropped silently (no record to announce), keep:1 stays master without an announcement.
  EXPECT_EQ(r.value, std::vector<NodePublish>{});
  EXPECT_EQ(List("g:p1"), std::vector<std::string>{"keep:1"});
  EXPECT_EQ(server_.CliList({"ZRANGE", "rank:g:p1", "0", "-1"}), std::vector<std::string>{"keep:1"});
}

TEST_F(EngineTest, NothingChangedWritesNothingAndEverythingVanishedKeepsTheList) {
  MasterEngine engine;
  Store(Record("a:1", 900));
  SetList("g:p1", {"a:1"});
  test::RedisServer::Monitor monitor(server_);
  auto same = Await(engine.Confirm({}, "g:p1", {"a:1"}));
  EXPECT_TRUE(same.Ok());
  EXPECT_TRUE(same.value.empty());

  server_.Cli({"DEL", "info:a:1"});
  auto vanished = Await(engine.Confirm({}, "g:p1", {"a:1"}));
  EXPECT_TRUE(vanished.Ok());
  EXPECT_TRUE(vanished.value.empty());
  EXPECT_EQ(List("g:p1"), std::vector<std::string>{"a:1"});
  monitor.Sync();
  for (const auto& l : monitor.Lines()) EXPECT_FALSE(l.starts_with(R"("SET")")) << l;
}

TEST_F(EngineTest, SelectTrimsAndReadsFiveTimesTheQuota) {
  constexpr int64_t kMost = std::numeric_limits<int64_t>::max();
  struct Case {
    int64_t quota;
    std::string window;  // as the commands carry it
  };
  // A quota whose five-fold does not fit keeps the whole ranking instead of wrapping around.
  for (const Case& c : std::vector<Case>{{30, "150"},
                                         {5, "25"},
                                         {kMost / 5, "9223372036854775805"},
                                         {kMost / 5 + 1, std::to_string(kMost)},
                                         {kMost, std::to_string(kMost)}}) {
    DefaultMaxMaster->store(c.quota);
    FreshCache();
    server_.Cli({"FLUSHALL"});
    Store(Record("r:1", 900));
    test::RedisServer::Monitor monitor(server_);
    model::Node n = Record("x:1", 800);
    auto r = Await(MasterEngine().Select({}, Event{n, EventTypeConnect}));
    EXPECT_TRUE(r.Ok()) << r.err.Text();
    monitor.Sync();
    std::vector<std::string> rank_lines;
    for (const auto& l : monitor.Lines()) {
      if (l.find("rank:g:p1") != std::string::npos) rank_lines.push_back(l);
    }
    EXPECT_EQ(rank_lines,
              (std::vector<std::string>{R"("zremrangebyrank" "rank:g:p1" "0" "-)" + c.window + "\"",
                                        R"("zrevrange" "rank:g:p1" "0" ")" + c.window + "\""}))
        << c.quota;
    EXPECT_EQ(server_.Cli({"ZRANGE", "rank:g:p1", "0", "-1"}), "r:1") << c.quota;
    EXPECT_EQ(List("g:p1"), std::vector<std::string>{"r:1"}) << c.quota;
  }
  // The lock is now held: a second selection gives up at once.
  auto again = Await(MasterEngine().Select({}, Event{Record("x:1", 800), EventTypeConnect}));
  EXPECT_EQ(again.err, CondErr);
}

// A node is ranked once it started more than ten seconds ago; a start claimed in the future is not ranked,
// however far ahead it lies.
TEST_F(EngineTest, AReportIsRankedOnlyMoreThanTenSecondsAfterItsStart) {
  constexpr int64_t kNow = 1700000000;
  Clock::SetFixedUnix(kNow);
  struct Case {
    int64_t start_at;
    bool ranked;
  };
  const std::vector<Case> cases = {
      {kNow - 11, true},
      {kNow - 10, false},
      {kNow, false},
      {kNow + 3600, false},
      {std::numeric_limits<int64_t>::max() - 5, false},
      {std::numeric_limits<int64_t>::max(), false},
      {0, true},
      {std::numeric_limits<int64_t>::min(), true},
  };
  for (const Case& c : cases) {
    server_.Cli({"FLUSHALL"});
    Node report;
    report.set_id("n-1");
    report.set_gid("g");
    report.set_pn(800);
    report.set_startat(c.start_at);
    report.set_nodetype(14);
    ASSERT_TRUE(Await(Connect(report, 7)).Ok());
    ASSERT_TRUE(test::WaitFor([] { return PendingEvents() == 0; }));
    EXPECT_EQ(server_.Cli({"ZSCORE", "rank:g:p2", GetFDIndex(7)}) != "(nil)", c.ranked) << c.start_at;
    EXPECT_NE(server_.Cli({"GET", "info:" + GetFDIndex(7)}), "(nil)") << c.start_at;
  }
}

TEST_F(EngineTest, TryMasterConfirmsAdmitsAndRefuses) {
  MasterEngine engine;
  std::vector<std::string> list;
  for (int i = 0; i < 29; ++i) list.push_back("m:" + std::to_string(i));
  SetList("g:p1", list);

  auto listed = Await(engine.TryMaster({}, Event{Record("m:7", 800), EventTypeConnect}));
  EXPECT_TRUE(listed.ok);
  EXPECT_EQ(listed.list, (std::vector<NodePublish>{{"m:7", 1}}));

  auto thirtieth = Await(engine.TryMaster({}, Event{Record("n:30", 800), EventTypeConnect}));
  EXPECT_TRUE(thirtieth.ok);
  EXPECT_EQ(thirtieth.list, (std::vector<NodePublish>{{"n:30", 1}}));
  list.push_back("n:30");
  EXPECT_EQ(List("g:p1"), list);

  auto full = Await(engine.TryMaster({}, Event{Record("n:31", 800), EventTypeConnect}));
  EXPECT_FALSE(full.ok);
  EXPECT_TRUE(full.err.Ok());
  EXPECT_TRUE(full.list.empty());
}

TEST_F(EngineTest, AReportWhoseMasterListCannotBeReadAnnouncesNothing) {
  MasterEngine engine;
  Store(Record("n:1", 800));
  // One group whose list is of the wrong type, one whose list is not JSON: either read fails.
  server_.Cli({"HSET", "master:g:p1", "f", "v"});
  server_.Cli({"SET", "master:h:p1", "[\"a:1\","});
  for (const std::string gid : {"g", "h"}) {
    test::RedisServer::Monitor monitor(server_);
    EXPECT_FALSE(Await(engine.OnEvent({}, Event{Record("n:1", 800, gid), EventTypeConnect})).Ok()) << gid;
    monitor.Sync();
    // No re-selection from what later reads would give, and so no "slave" for a node of a group with room.
    EXPECT_EQ(monitor.Lines(), std::vector<std::string>{"\"GET\" \"master:" + gid + ":p1\""}) << gid;
  }
}

TEST_F(EngineTest, AReadThatWentWithTheWritesIsUsedAsTheEventsOwn) {
  MasterEngine engine;
  using Read = MasterEngine::MasterRead::value_type;
  const Read listed{{"m:1"}, Error()}, failed{{}, Error("redis: connection lost")};
  SetList("g:p1", {"x:9"});  // what a fresh read would give instead
  test::RedisServer::Monitor monitor(server_);
  auto confirmed = Await(engine.TryMaster({}, Event{Record("m:1", 800), EventTypeConnect}, listed));
  EXPECT_TRUE(confirmed.ok);
  EXPECT_EQ(confirmed.list, (std::vector<NodePublish>{{"m:1", 1}}));
  // A failed read is the event's read failing: not read again, nothing announced.
  EXPECT_FALSE(Await(engine.OnEvent({}, Event{Record("m:1", 800), EventTypeConnect}, failed)).Ok());
  monitor.Sync();
  EXPECT_TRUE(monitor.Lines().empty());
}

TEST_F(EngineTest, AGroupTurnHoldsTheGroupsEventsUntilItRunsOrGoes) {
  Store(Record("a:1", 800));
  Store(Record("b:2", 800));
  test::RedisServer::Monitor monitor(server_);
  {
    GroupTurn turn = GroupTurn::Take("g:p1");
    ASSERT_TRUE(turn);
    EXPECT_FALSE(GroupTurn::Take("g:p1"));
    EXPECT_TRUE(GroupTurn::Take("h:p1"));  // another group's turn, released as it goes
    // Submitted while the turn is held, b:2 waits for the turn's event, which reads nothing itself.
    SubmitEvent(Event{Record("b:2", 800), EventTypeConnect});
    EXPECT_EQ(PendingEvents(), 2);
    turn.Run(Event{Record("a:1", 800), EventTypeConnect}, MasterEngine::MasterRead::value_type{});
  }
  ASSERT_TRUE(test::WaitFor([] { return PendingEvents() == 0; }));
  monitor.Sync();
  auto lines = monitor.Lines();
  std::erase_if(lines, [](const std::string& l) { return l.starts_with("\"PUBLISH\""); });
  EXPECT_EQ(lines, (std::vector<std::string>{R"("SET" "master:g:p1" "[\"a:1\"]")", R"("GET" "master:g:p1")",
                                             R"("SET" "master:g:p1" "[\"a:1\",\"b:2\"]")"}));
  EXPECT_EQ(List("g:p1"), (std::vector<std::string>{"a:1", "b:2"}));

  // A turn that goes without running lets the event waiting behind it run.
  {
    GroupTurn turn = GroupTurn::Take("c:p1");
    Store(Record("c:3", 800, "c"));
    SubmitEvent(Event{Record("c:3", 800, "c"), EventTypeConnect});
  }
  ASSERT_TRUE(test::WaitFor([] { return PendingEvents() == 0; }));
  EXPECT_EQ(List("c:p1"), std::vector<std::string>{"c:3"});

  // Past the pending limit no turn is given: the event goes through SubmitEvent, which skips it.
  election_.pending.store(kMaxPendingEvents);
  EXPECT_FALSE(GroupTurn::Take("d:p1"));
  election_.pending.store(0);
}

TEST_F(EngineTest, AReportReadsTheMasterListOnceAndWithItsOwnWrites) {
  Node report;
  report.set_id("n-1");
  report.set_gid("g");
  report.set_pn(800);
  report.set_startat(Clock::NowUnix() - 100);
  report.set_nodetype(14);
  // The server's count of socket reads tells what left in one write: each write arrives in one read.
  auto reads = [&] {
    std::string info = server_.Cli({"INFO", "stats"});
    return std::stoll(info.substr(info.find("total_reads_processed:") + 22));
  };
  ASSERT_TRUE(Await(dao_.GetMaster({}, "warm:p1")).Ok());  // the pooled connection is open
  const int64_t first = reads(), asking = reads() - first;
  test::RedisServer::Monitor monitor(server_);
  const int64_t before = reads();
  ASSERT_TRUE(Await(Connect(report, 7)).Ok());
  ASSERT_TRUE(test::WaitFor([] { return PendingEvents() == 0; }));
  // SET, ZADD and GET in one; the master list's SET; the PUBLISH.
  EXPECT_EQ(reads() - before - asking, 3);
  monitor.Sync();
  std::vector<std::string> verbs;
  for (const auto& e : monitor.Entries()) {
    if (e.command.starts_with("\"INFO\"")) continue;
    verbs.push_back(e.command.substr(0, e.command.find(' ', e.command.find(' ') + 1)));
  }
  EXPECT_EQ(verbs, (std::vector<std::string>{R"("SET" "info:)" + GetFDIndex(7) + "\"",
                                             R"("ZADD" "rank:g:p2")", R"("GET" "master:g:p2")",
                                             R"("SET" "master:g:p2")", R"("PUBLISH" "kiv-master")"}));
}

TEST_F(EngineTest, DepartureLeavesTheOtherMastersInOrder) {
  MasterEngine engine;
  SetList("g:p1", {"a:1", "b:2", "c:3"});
  EXPECT_TRUE(Await(engine.OnEvent({}, Event{Record("b:2", 800), EventTypeClose})).Ok());
  EXPECT_EQ(List("g:p1"), (std::vector<std::string>{"a:1", "c:3"}));

  // The only master leaving: an empty list is never written, the old one stays.
  SetList("solo:p1", {"s:1"});
  EXPECT_TRUE(Await(engine.OnEvent({}, Event{Record("s:1", 800, "solo"), EventTypeClose})).Ok());
  EXPECT_EQ(List("solo:p1"), std::vector<std::string>{"s:1"});

  // Other event kinds do nothing.
  test::RedisServer::Monitor monitor(server_);
  EXPECT_TRUE(Await(engine.OnEvent({}, Event{Record("a:1", 800), EventTypeTime})).Ok());
  EXPECT_TRUE(Await(engine.OnEvent({}, Event{Record("a:1", 800), 42})).Ok());
  monitor.Sync();
  EXPECT_TRUE(monitor.Lines().empty());
}

TEST_F(EngineTest, FiftyReportsOfOneGroupAtOnceEndWithExactlyTheQuota) {
  DefaultMaxMaster->store(10);
  struct Seen {
    std::mutex mu;
    std::vector<std::string> payloads;
  };
  auto seen = std::make_shared<Seen>();
  auto sub = util::rdb->Subscribe({"kiv-master"}, 1000);
  boost::asio::co_spawn(
      IoContext(),
      [](std::shared_ptr<db::Subscription> s, std::shared_ptr<Seen> seen) -> boost::asio::awaitable<void> {
        for (;;) {
          auto m = co_await s->Receive();
          if (!m.Ok()) co_return;
          std::lock_guard lock(seen->mu);
          seen->payloads.push_back(m.value.payload);
        }
      }(sub, seen),
      boost::asio::detached);
  ASSERT_TRUE(test::WaitFor([&] {
    return server_.Cli({"PUBSUB", "NUMSUB", "kiv-master"}) == "kiv-master\n1";
  }));

  for (int i = 0; i < 50; ++i) {
    model::Node n = Record("n:" + std::to_string(i), 800 + i);
    Store(n);
    SubmitEvent(Event{n, EventTypeConnect});
  }
  ASSERT_TRUE(test::WaitFor([] { return PendingEvents() == 0; }));
  auto stored = List("g:p1");
  ASSERT_EQ(stored.size(), 10u);

  // Every announcement was published before the events finished; a marker published now arrives after them.
  server_.Cli({"PUBLISH", "kiv-master", "end"});
  ASSERT_TRUE(test::WaitFor([&] {
    std::lock_guard lock(seen->mu);
    return !seen->payloads.empty() && seen->payloads.back() == "end";
  }));
  sub->Close();

  // Latest role announced per connection: exactly the stored ten are masters.
  std::map<std::string, int> latest;
  {
    std::lock_guard lock(seen->mu);
    for (const auto& p : seen->payloads) {
      for (const auto& np : model::DecodeNodePublishList(p).value) latest[np.Fd] = np.Level;
    }
  }
  std::vector<std::string> masters;
  for (const auto& [fd, level] : latest) {
    if (level == 1) masters.push_back(fd);
  }
  std::sort(stored.begin(), stored.end());
  EXPECT_EQ(masters, stored);
}

}  // namespace
}  // namespace kiv::logic
