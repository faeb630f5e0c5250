// The election's Redis layout, judged by the commands a real redis-server sees (MONITOR).
#include "dao/master.h"

#include <gtest/gtest.h>

#include "common/base/clock.h"
#include "fixtures/io.h"
#include "fixtures/redis_server.h"

namespace kiv::dao {
namespace {

using test::Await;

// Checks how MasterDao keeps an election in Redis: node records under info:, rank sets under
// rank:, master lists under master: and a short lock under lock:. Each test gets its own
// redis-server and io thread; Await runs a coroutine to its result, and a Monitor shows which
// commands arrived. The lock tests also fix the clock, since GetUpdateLock weighs the current time
// against a time remembered in the local ByteCache before it asks Redis. DAOs made by NewDao share
// neither client nor cache.
class MasterDaoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Clock::Reset();
    model::InitNodeTypeWeight();
  }
  void TearDown() override { Clock::Reset(); }

  std::shared_ptr<db::RedisClient> NewClient() {
    db::RedisOptions opts;
    opts.host = server_.host();
    opts.command_timeout = std::chrono::milliseconds(2000);
    return db::RedisClient::Create(IoContext().get_executor(), opts);
  }
  MasterDao NewDao() {
    return MasterDao(NewClient(), std::make_shared<db::ByteCache>(db::NewByteCache(std::chrono::hours(1))));
  }

  // Its group is Gid and part joined, g7:p2, and its score is 1380. The expected command lines
  // spell these values out, so a change here must be carried over to them.
  static model::Node SampleNode(std::string fd = "10.1.2.3:57") {
    model::Node n;
    n.Id = "n-41";
    n.Gid = "g7";
    n.StartAt = 1700000000;
    n.Isp = 2;
    n.Pn = 1000;
    n.Fd = std::move(fd);
    n.SetNodeTypeAndPart(14);  // class 4, p2
    return n;
  }

  test::RedisServer server_;
  test::IoThread io_;
};

TEST_F(MasterDaoTest, EachOperationSendsExactlyItsCommand) {
  MasterDao dao = NewDao();
  model::Node node = SampleNode();
  // Arguments built outside the coroutines: g++ 12 mishandles braced lists inside them.
  const std::vector<std::string> two_fds{"a:1", "b:2"}, two_masters{"a:1", "b<&>:2"}, no_fds;
  const std::vector<model::NodePublish> announcement{{"a:1", 1}, {"b:2", 2}};
  // The record's JSON as MONITOR prints it: inner quotes get a backslash, and the raw strings keep
  // those backslashes.
  const std::string record = R"({\"Id\":\"n-41\",\"Type\":4,\"Part\":\"p2\",\"StartAt\":1700000000,)"
                             R"(\"Gid\":\"g7\",\"Isp\":2,\"Pn\":1000,\"Fd\":\"10.1.2.3:57\"})";
  // op makes the coroutine when called, so nothing is sent before the row's monitor is open. Empty
  // lines mean that no command may be sent, as for an empty address or master list.
  struct Case {
    std::string name;
    std::function<boost::asio::awaitable<void>()> op;
    std::vector<std::string> lines;
  };
  std::vector<Case> cases = {
      {"SetNodeInfo",
       [&]() -> boost::asio::awaitable<void> {
         co_await dao.SetNodeInfo({}, node, std::chrono::seconds(60));
       },
       {R"("SET" "info:10.1.2.3:57" ")" + record + R"(" "EX" "60")"}},
      {"GetNodeInfo",
       [&]() -> boost::asio::awaitable<void> { co_await dao.GetNodeInfo({}, "10.1.2.3:57"); },
       {R"("GET" "info:10.1.2.3:57")"}},
      {"MGetNodeInfo",
       [&]() -> boost::asio::awaitable<void> { co_await dao.MGetNodeInfo({}, two_fds); },
       {R"("MGET" "info:a:1" "info:b:2")"}},
      {"MGetNodeInfo empty",
       [&]() -> boost::asio::awaitable<void> { co_await dao.MGetNodeInfo({}, no_fds); },
       {}},
      {"DelNodeInfo",
       [&]() -> boost::asio::awaitable<void> { co_await dao.DelNodeInfo({}, node); },
       {R"("DEL" "info:10.1.2.3:57")"}},
      {"GetMaster",
       [&]() -> boost::asio::awaitable<void> { co_await dao.GetMaster({}, "g7:p2"); },
       {R"("GET" "master:g7:p2")"}},
      {"SetMaster",
       [&]() -> boost::asio::awaitable<void> { co_await dao.SetMaster({}, "g7:p2", two_masters); },
       {R"("SET" "master:g7:p2" "[\"a:1\",\"b\\u003c\\u0026\\u003e:2\"]")"}},
      {"SetMaster empty",
       [&]() -> boost::asio::awaitable<void> { co_await dao.SetMaster({}, "g7:p2", no_fds); },
       {}},
      {"AddRank",
       [&]() -> boost::asio::awaitable<void> { co_await dao.AddRank({}, node); },
       {R"("ZADD" "rank:g7:p2" "1380" "10.1.2.3:57")"}},
      {"RemoveRank",
       [&]() -> boost::asio::awaitable<void> { co_await dao.RemoveRank({}, node); },
       {R"("ZREM" "rank:g7:p2" "10.1.2.3:57")"}},
      {"RemoveRankRaw",
       [&]() -> boost::asio::awaitable<void> { co_await dao.RemoveRankRaw({}, "g:p1", "x:9"); },
       {R"("ZREM" "rank:g:p1" "x:9")"}},
      {"SetNodeInfoAndRank with the master list's read",
       [&]() -> boost::asio::awaitable<void> {
         // The first flag adds the rank write, the second the read of the master list; the three
         // commands must arrive in this order.
         co_await dao.SetNodeInfoAndRank({}, node, std::chrono::seconds(60), true, true);
       },
       {R"("SET" "info:10.1.2.3:57" ")" + record + R"(" "EX" "60")",
        R"("ZADD" "rank:g7:p2" "1380" "10.1.2.3:57")", R"("GET" "master:g7:p2")"}},
      {"SetNodeInfoAndRank record only",
       [&]() -> boost::asio::awaitable<void> {
         co_await dao.SetNodeInfoAndRank({}, node, std::chrono::seconds(60), false);
       },
       {R"("SET" "info:10.1.2.3:57" ")" + record + R"(" "EX" "60")"}},
      {"PublishMaster",
       [&]() -> boost::asio::awaitable<void> { co_await dao.PublishMaster({}, announcement); },
       {R"("PUBLISH" "kiv-master" "[{\"Fd\":\"a:1\",\"Level\":1},{\"Fd\":\"b:2\",\"Level\":2}]")"}},
  };
  for (const auto& c : cases) {
    test::RedisServer::Monitor monitor(server_);
    // The coroutine reaches dao and its arguments through the lambda's captures, so the lambda
    // must outlive it. It does, as it stays in cases until Await returns.
    Await(c.op());
    // MONITOR output travels on its own connection and may lag behind the reply Await saw, so Sync
    // comes before the lines are read.
    monitor.Sync();
    EXPECT_EQ(monitor.Lines(), c.lines) << c.name;
  }
}

TEST_F(MasterDaoTest, NegativeAndLargeScoresAreSentAsPlainIntegers) {
  EXPECT_EQ(FormatScore(1380), "1380");
  EXPECT_EQ(FormatScore(-1), "-1");
  EXPECT_EQ(FormatScore(0), "0");
  // 2 to the power 60 is exact in a double; a format with six digits would turn it into
  // 1.15292e+18.
  EXPECT_EQ(FormatScore(double(int64_t(1) << 60)), "1152921504606846976");
}

TEST_F(MasterDaoTest, RepliesAreReadAsTheElectionExpects) {
  MasterDao dao = NewDao();
  // No master list stored: an empty list, no error.
  auto none = Await(dao.GetMaster({}, "g7:p2"));
  EXPECT_TRUE(none.Ok());
  EXPECT_TRUE(none.value.empty());

  // A missing record is an error to a single read.
  auto missing = Await(dao.GetNodeInfo({}, "10.9.9.9:1"));
  EXPECT_FALSE(missing.Ok());
  EXPECT_FALSE(missing.value.has_value());

  // Written and read back whole.
  model::Node a = SampleNode("h:1"), c = SampleNode("h:3");
  c.Pn = -15;
  ASSERT_TRUE(Await(dao.SetNodeInfo({}, a, std::chrono::seconds(60))).Ok());
  ASSERT_TRUE(Await(dao.SetNodeInfo({}, c, std::chrono::seconds(60))).Ok());
  auto got = Await(dao.GetNodeInfo({}, "h:1"));
  ASSERT_TRUE(got.Ok()) << got.err.Text();
  EXPECT_EQ(*got.value, a);
  EXPECT_EQ(server_.Cli({"TTL", "info:h:1"}), "60");

  // The second address has no record: first and third come back, in order, no error.
  auto many = Await(dao.MGetNodeInfo({}, {"h:1", "h:2", "h:3"}));
  ASSERT_TRUE(many.Ok()) << many.err.Text();
  ASSERT_EQ(many.value.size(), 2u);
  EXPECT_EQ(many.value[0], a);
  // Results do not line up with the addresses asked for: index 1 holds h:3, so a caller has to
  // match by Fd.
  EXPECT_EQ(many.value[1], c);

  // A bad record in the middle is skipped silently; a bad last string entry is reported.
  server_.Cli({"SET", "info:h:2", "not json"});
  auto middle = Await(dao.MGetNodeInfo({}, {"h:1", "h:2", "h:3"}));
  EXPECT_TRUE(middle.Ok());
  EXPECT_EQ(middle.value.size(), 2u);
  auto last = Await(dao.MGetNodeInfo({}, {"h:1", "h:3", "h:2"}));
  EXPECT_FALSE(last.Ok());

  // A master list that is not a JSON array of strings is a decoding error.
  server_.Cli({"SET", "master:bad:p2", "{\"x\":1}"});
  EXPECT_FALSE(Await(dao.GetMaster({}, "bad:p2")).Ok());

  // A report's writes and the read behind them: each reply where it belongs, a failed read alone failed.
  model::Node w = SampleNode("w:1");
  server_.Cli({"SET", "master:g7:p2", "[\"a:1\",\"w:1\"]"});
  auto writes = Await(dao.SetNodeInfoAndRank({}, w, std::chrono::seconds(60), true, true));
  EXPECT_TRUE(writes.info.Ok() && writes.rank.Ok());
  ASSERT_TRUE(writes.masters && writes.masters->Ok());
  EXPECT_EQ(writes.masters->value, (std::vector<std::string>{"a:1", "w:1"}));
  EXPECT_FALSE(Await(dao.SetNodeInfoAndRank({}, w, std::chrono::seconds(60), true)).masters.has_value());
  // The string key must go first, as HSET on it would itself fail. With a hash in its place GET
  // answers WRONGTYPE, while the SET and ZADD sent with it succeed.
  server_.Cli({"DEL", "master:g7:p2"});
  server_.Cli({"HSET", "master:g7:p2", "f", "v"});
  auto wrong = Await(dao.SetNodeInfoAndRank({}, w, std::chrono::seconds(60), true, true));
  EXPECT_TRUE(wrong.info.Ok() && wrong.rank.Ok());
  // A read that was asked for and failed has a value holding the error, which keeps it apart from
  // a read not asked for.
  ASSERT_TRUE(wrong.masters.has_value());
  EXPECT_NE(wrong.masters->err.Text().find("WRONGTYPE"), std::string::npos) << wrong.masters->err.Text();
}

TEST_F(MasterDaoTest, UpdateLockIsTakenOncePerPeriodAcrossInstances) {
  auto client = NewClient();
  // One client but two caches: the instances learn of each other through the key in Redis alone.
  MasterDao a(client, std::make_shared<db::ByteCache>(db::NewByteCache(std::chrono::hours(1))));
  MasterDao b(client, std::make_shared<db::ByteCache>(db::NewByteCache(std::chrono::hours(1))));
  const int64_t T = 1800000000;
  test::RedisServer::Monitor monitor(server_);
  auto lock_commands = [&] {
    monitor.Sync();
    auto n = monitor.Lines().size();
    monitor.Clear();
    return n;
  };

  Clock::SetFixedUnix(T);
  EXPECT_TRUE(Await(a.GetUpdateLock({}, "g:p2")));
  monitor.Sync();
  // The value is the taker's own time, which others read back; NX refuses a second taker and EX 5
  // lets the lock lapse by itself.
  EXPECT_EQ(monitor.Lines(), (std::vector<std::string>{R"("SET" "lock:g:p2" "1800000000" "EX" "5" "NX")"}));
  monitor.Clear();
  // Same instance, same second: answered from the local cache.
  EXPECT_FALSE(Await(a.GetUpdateLock({}, "g:p2")));
  EXPECT_EQ(lock_commands(), 0u);

  // B two seconds later: SET NX finds the key, GET learns T.
  Clock::SetFixedUnix(T + 2);
  EXPECT_FALSE(Await(b.GetUpdateLock({}, "g:p2")));
  monitor.Sync();
  EXPECT_EQ(monitor.Lines(), (std::vector<std::string>{R"("SET" "lock:g:p2" "1800000002" "EX" "5" "NX")",
                                                       R"("GET" "lock:g:p2")"}));
  monitor.Clear();
  // Up to T+5 B asks nobody.
  for (int64_t t : {T + 3, T + 5}) {
    // B remembers T from the lock, not its own T+2. Redis is asked again once the clock is past
    // the remembered time plus 5, so T+5 still waits and T+6 asks; with T+2 remembered, T+6 would
    // be refused without a command.
    Clock::SetFixedUnix(t);
    EXPECT_FALSE(Await(b.GetUpdateLock({}, "g:p2")));
    EXPECT_EQ(lock_commands(), 0u) << t;
  }
  // At T+6 B tries again; the Redis key has expired by then (simulated: our fixed clock runs ahead of Redis).
  server_.Cli({"DEL", "lock:g:p2"});
  Clock::SetFixedUnix(T + 6);
  EXPECT_TRUE(Await(b.GetUpdateLock({}, "g:p2")));
  EXPECT_EQ(lock_commands(), 1u);
}

TEST_F(MasterDaoTest, RememberedTimeAheadOfOurClockHoldsUsBack) {
  MasterDao dao = NewDao();
  const int64_t T = 1800000000;
  // Another instance with a clock 30 s ahead took the lock.
  server_.Cli({"SET", "lock:g:p1", std::to_string(T + 30), "EX", "5"});
  Clock::SetFixedUnix(T);
  // SET NX finds the key and GET learns T+30. Once the key is deleted below, this remembered time
  // alone refuses the next calls.
  EXPECT_FALSE(Await(dao.GetUpdateLock({}, "g:p1")));
  server_.Cli({"DEL", "lock:g:p1"});
  test::RedisServer::Monitor monitor(server_);
  for (int64_t t : {T + 1, T + 20, T + 35}) {
    Clock::SetFixedUnix(t);
    EXPECT_FALSE(Await(dao.GetUpdateLock({}, "g:p1"))) << t;
  }
  monitor.Sync();
  EXPECT_TRUE(monitor.Lines().empty());
  // T+30 plus 5 is T+35, which still holds; one second later Redis is asked and grants the lock.
  Clock::SetFixedUnix(T + 36);
  EXPECT_TRUE(Await(dao.GetUpdateLock({}, "g:p1")));
}

TEST_F(MasterDaoTest, UpdateLockWithRedisDownIsRetriedOnEveryCall) {
  auto cache = std::make_shared<db::ByteCache>(db::NewByteCache(std::chrono::hours(1)));
  MasterDao dao(NewClient(), cache);
  server_.Stop();
  Clock::SetFixedUnix(1800000000);
  // The result has no room for an error: Redis down looks the same as a lock held by another.
  EXPECT_FALSE(Await(dao.GetUpdateLock({}, "g:p2")));
  auto remembered = cache->Get("lock:g:p2");
  ASSERT_TRUE(remembered.Ok());
  // 0 plus 5 lies far behind the current time, so the next call goes to Redis instead of waiting
  // out a period.
  EXPECT_EQ(remembered.value, "0");
  EXPECT_FALSE(Await(dao.GetUpdateLock({}, "g:p2")));
  // Same second, Redis back: the remembered 0 sends the call to Redis, which grants the lock.
  server_.Start();
  // Polled because the client may need a moment to reconnect; a failed try does not block the
  // next.
  EXPECT_TRUE(test::WaitFor([&] { return Await(dao.GetUpdateLock({}, "g:p2")); }));
}

}  // namespace
}  // namespace kiv::dao
