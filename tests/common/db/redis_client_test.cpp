// The Redis client against a private redis-server: replies, pipelining under concurrency, connection
// loss, deadlines, the handshake as MONITOR sees it, the pool's limits, and the subscription.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <future>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/base/runtime.h"
#include "common/db/redis.h"
#include "fixtures/io.h"
#include "fixtures/redis_server.h"
#include "fixtures/steady_clock.h"

namespace kiv::db {
namespace {
namespace asio = boost::asio;
using test::Await;
using test::RedisServer;
using test::WaitFor;
using Args = std::vector<std::string>;

RedisOptions OptionsFor(const RedisServer& server) {
  RedisOptions o;
  o.host = server.host();
  o.password = server.password();
  return o;
}

// Runs one command on the client from the test thread.
Result<Reply> Cmd(const std::shared_ptr<RedisClient>& c, Args args) {
  return Await(c->Command(std::move(args)));
}

std::string Text(const Result<Reply>& r) {
  if (!r.Ok()) return "(error) " + r.err.Text();
  switch (r.value.type) {
    case Reply::Type::kNil:
      return "(nil)";
    case Reply::Type::kInteger:
      return std::to_string(r.value.integer);
    case Reply::Type::kArray: {
      std::string s = "[";
      for (size_t i = 0; i < r.value.elements.size(); ++i) {
        if (i > 0) s += ",";
        s += Text(Result<Reply>{r.value.elements[i], Error()});
      }
      return s + "]";
    }
    default:
      return r.value.str;
  }
}

// Number of TCP clients of the given type the server sees.
size_t Clients(const RedisServer& server, const std::string& type = "normal") {
  return server.ClientList(type).size();
}

class RedisClientTest : public ::testing::Test {
 protected:
  std::shared_ptr<RedisClient> Make(RedisOptions o) {
    auto c = RedisClient::Create(IoContext().get_executor(), std::move(o));
    clients_.push_back(c);
    return c;
  }
  std::shared_ptr<RedisClient> Make() { return Make(OptionsFor(server_)); }
  void TearDown() override {
    for (auto& c : clients_) c->Close();
  }
  // Parks n blocking pops on c, so that it opens pooled connections until opened() holds, then serves
  // them all with one push.
  template <class Pred>
  void ParkAndServePops(const std::shared_ptr<RedisClient>& c, int n, Pred opened) {
    std::vector<std::future<Result<Reply>>> blocked;
    for (int i = 0; i < n; ++i) {
      blocked.push_back(asio::co_spawn(IoContext(), c->Command({"BLPOP", "q", "0"}), asio::use_future));
    }
    ASSERT_TRUE(WaitFor(opened, std::chrono::seconds(20)));
    Args push = {"RPUSH", "q"};
    push.resize(2 + n, "x");
    EXPECT_EQ(server_.Cli(push), std::to_string(n));
    for (auto& f : blocked) EXPECT_EQ(Text(f.get()), "[q,x]");
  }

  test::IoThread io_;
  RedisServer server_;
  std::vector<std::shared_ptr<RedisClient>> clients_;
};

TEST_F(RedisClientTest, RepliesAsTheElectionStoreReadsThem) {
  auto c = Make();
  struct Case {
    Args cmd;
    std::string want;
  };
  const std::vector<Case> steps = {
      {{"GET", "info:none"}, "(nil)"},
      {{"SET", "lock:g", "1", "EX", "30", "NX"}, "OK"},
      {{"SET", "lock:g", "2", "EX", "30", "NX"}, "(nil)"},
      {{"GET", "lock:g"}, "1"},
      {{"SET", "a", "x"}, "OK"},
      {{"MGET", "a", "missing", "lock:g"}, "[x,(nil),1]"},
      {{"DEL", "a", "missing"}, "1"},
      // Equal scores come back in reverse byte order of the members.
      {{"ZADD", "rank:g", "5", "m-b"}, "1"},
      {{"ZADD", "rank:g", "5", "m-a"}, "1"},
      {{"ZADD", "rank:g", "5", "m-c"}, "1"},
      {{"ZADD", "rank:g", "9", "m-top"}, "1"},
      {{"ZADD", "rank:g", "1", "m-low"}, "1"},
      {{"ZADD", "rank:g", "7", "m-a"}, "0"},
      {{"ZREVRANGE", "rank:g", "0", "-1"}, "[m-top,m-a,m-c,m-b,m-low]"},
      // 0 .. -3 removes all but the two highest.
      {{"ZREMRANGEBYRANK", "rank:g", "0", "-3"}, "3"},
      {{"ZREVRANGE", "rank:g", "0", "-1"}, "[m-top,m-a]"},
      {{"ZREM", "rank:g", "nobody"}, "0"},
      {{"ZREVRANGE", "rank:none", "0", "-1"}, "[]"},
      {{"INCR", "lock:g"}, "2"},
      {{"ZADD", "lock:g", "1", "x"},
       "(error) WRONGTYPE Operation against a key holding the wrong kind of value"},
      {{"NOSUCHCOMMAND"}, "(error) ERR unknown command 'NOSUCHCOMMAND', with args beginning with: "},
  };
  for (const auto& s : steps)
    EXPECT_EQ(Text(Cmd(c, s.cmd)), s.want) << s.cmd[0] << " " << s.cmd[1 % s.cmd.size()];
  EXPECT_EQ(server_.Cli({"TTL", "lock:g"}), "30");
}

TEST_F(RedisClientTest, HostByNameIsResolved) {
  RedisOptions o = OptionsFor(server_);
  o.host = "localhost:" + std::to_string(server_.port());
  auto c = Make(o);
  EXPECT_EQ(Text(Cmd(c, {"PING"})), "PONG");
}

TEST_F(RedisClientTest, SetWithExpiryIsGoneAfterItsLifetime) {
  auto c = Make();
  EXPECT_EQ(Text(Cmd(c, {"SET", "k", "v", "EX", "1"})), "OK");
  EXPECT_EQ(Text(Cmd(c, {"SET", "k2", "v"})), "OK");
  EXPECT_EQ(server_.Cli({"TTL", "k2"}), "-1");
  EXPECT_TRUE(WaitFor([&] { return Text(Cmd(c, {"GET", "k"})) == "(nil)"; }, std::chrono::seconds(20)));
}

// One caller of the test below: its own key, set, read back and counted, round after round.
asio::awaitable<void> Caller(std::shared_ptr<RedisClient> c, int i, int rounds, std::atomic<int>* wrong,
                             std::atomic<int>* done) {
  std::string key = "caller:" + std::to_string(i);
  for (int r = 0; r < rounds; ++r) {
    std::string value = std::to_string(i) + "/" + std::to_string(r);
    // Arguments built outside co_await: GCC 12 miscompiles braced lists of literals inside it.
    Args set_cmd{"SET", key, value}, get_cmd{"GET", key}, incr_cmd{"INCR", key + ":n"};
    auto set = co_await c->Command(std::move(set_cmd));
    auto get = co_await c->Command(std::move(get_cmd));
    auto incr = co_await c->Command(std::move(incr_cmd));
    if (!set.Ok() || set.value.str != "OK") ++*wrong;
    if (!get.Ok() || get.value.str != value) ++*wrong;
    if (!incr.Ok() || incr.value.integer != r + 1) ++*wrong;
  }
  ++*done;
}

// Many coroutines on a multi-threaded io_context, each with its own keys: every caller gets its own
// replies back, across the pipelined batches of a small pool.
TEST_F(RedisClientTest, ConcurrentCallersEachGetTheirOwnReplies) {
  asio::io_context ctx(4);
  RedisOptions o = OptionsFor(server_);
  o.pool_size = 3;
  auto c = RedisClient::Create(ctx.get_executor(), o);
  constexpr int kCallers = 200;
  constexpr int kRounds = 40;
  std::atomic<int> wrong{0};
  std::atomic<int> done{0};
  for (int i = 0; i < kCallers; ++i) {
    asio::co_spawn(ctx, Caller(c, i, kRounds, &wrong, &done), asio::detached);
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) threads.emplace_back([&] { ctx.run_for(std::chrono::seconds(60)); });
  ASSERT_TRUE(WaitFor([&] { return done.load() == kCallers; }, std::chrono::seconds(60)));
  EXPECT_EQ(wrong.load(), 0);
  // Pipelining keeps the connection count within the pool.
  EXPECT_LE(Clients(server_), 3u);
  c->Close();
  ctx.stop();
  for (auto& t : threads) t.join();
}

TEST_F(RedisClientTest, PipelineReturnsOneResultPerCommandInOrder) {
  auto c = Make();
  auto rs =
      Await(c->Pipeline({{"SET", "p", "1"}, {"INCR", "p"}, {"HGET", "p", "f"}, {"GET", "p"}, {"GET", "q"}}));
  ASSERT_EQ(rs.size(), 5u);
  EXPECT_EQ(Text(rs[0]), "OK");
  EXPECT_EQ(Text(rs[1]), "2");
  EXPECT_EQ(Text(rs[2]), "(error) WRONGTYPE Operation against a key holding the wrong kind of value");
  EXPECT_EQ(Text(rs[3]), "2");
  EXPECT_EQ(Text(rs[4]), "(nil)");
  EXPECT_TRUE(Await(c->Pipeline({})).empty());
}

// Waits until the server runs a command of that name for some TCP client (it is in flight).
void WaitForCommandInFlight(const RedisServer& server, const std::string& cmd) {
  ASSERT_TRUE(WaitFor([&] {
    for (const auto& line : server.ClientList("normal")) {
      if (line.find(" cmd=" + cmd + " ") != std::string::npos) return true;
    }
    return false;
  }));
}

TEST_F(RedisClientTest, KilledConnectionFailsItsCommandsAndTheNextOneReconnects) {
  RedisOptions o = OptionsFor(server_);
  o.pool_size = 1;
  auto c = Make(o);
  ASSERT_EQ(Text(Cmd(c, {"SET", "k", "v"})), "OK");

  // A blocking pop that never returns, and a command queued behind it on the same connection.
  auto blocked = asio::co_spawn(IoContext(), c->Command({"BLPOP", "nothing", "0"}), asio::use_future);
  WaitForCommandInFlight(server_, "blpop");
  auto behind = asio::co_spawn(IoContext(), c->Command({"GET", "k"}), asio::use_future);
  EXPECT_EQ(server_.KillClients("normal"), 1);

  ASSERT_EQ(blocked.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  ASSERT_EQ(behind.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  auto r1 = blocked.get();
  auto r2 = behind.get();
  EXPECT_FALSE(r1.Ok());
  EXPECT_FALSE(r2.Ok());
  EXPECT_NE(r1.err.Text().find("redis: connection lost"), std::string::npos) << r1.err.Text();

  EXPECT_EQ(Text(Cmd(c, {"GET", "k"})), "v");
  EXPECT_EQ(Clients(server_), 1u);
}

// The default deadline to the nanosecond on a frozen clock: a command still unanswered 3 s after it was
// sent fails (and its connection goes, so a late reply can never be taken for another command's), one
// nanosecond earlier it still waits.
TEST_F(RedisClientTest, CommandPastItsDeadlineFailsAndItsConnectionIsDropped) {
  RedisOptions o = OptionsFor(server_);
  o.pool_size = 1;
  auto c = Make(o);
  ASSERT_EQ(Text(Cmd(c, {"SET", "k", "v"})), "OK");
  {
    test::FrozenSteadyClock frozen;
    auto blocked = asio::co_spawn(IoContext(), c->Command({"BLPOP", "nothing", "0"}), asio::use_future);
    WaitForCommandInFlight(server_, "blpop");
    test::StepTimers(IoContext(), std::chrono::seconds(3) - std::chrono::nanoseconds(1));
    EXPECT_EQ(blocked.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout)
        << "failed early";
    test::StepTimers(IoContext(), std::chrono::nanoseconds(1));
    ASSERT_EQ(blocked.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(blocked.get().err.Text(), "redis: command timed out");
  }
  EXPECT_TRUE(WaitFor([&] { return Clients(server_) == 0; }));
  EXPECT_EQ(Text(Cmd(c, {"GET", "k"})), "v");
}

// A server that accepts connections and never answers: the deadline covers the handshake and the wait.
TEST_F(RedisClientTest, DeadlineHoldsAgainstASilentServer) {
  asio::io_context listener_ctx;
  asio::ip::tcp::acceptor acceptor(listener_ctx, {asio::ip::make_address("127.0.0.1"), 0});
  for (const char* password : {"", "secret"}) {
    RedisOptions o;
    o.host = "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
    o.password = password;
    o.command_timeout = std::chrono::milliseconds(300);
    auto c = Make(o);
    auto r = Cmd(c, {"GET", "k"});
    EXPECT_EQ(r.err.Text(), "redis: command timed out") << "password '" << password << "'";
  }
}

TEST_F(RedisClientTest, ServerDownFailsFastThenWorksOnceItIsUp) {
  RedisServer later(RedisServer::Options().Deferred());
  RedisOptions o = OptionsFor(later);
  o.command_timeout = std::chrono::seconds(30);  // a failure has to come from the refused dial
  auto c = Make(o);
  auto r = Cmd(c, {"GET", "k"});
  ASSERT_FALSE(r.Ok());
  EXPECT_EQ(r.err.Text(), "redis: dial " + later.host() + ": Connection refused");
  // Until the back-off lets the pool dial again commands fail at once, naming the reason; a slow
  // machine may be past the first wait already and dial again.
  auto published = Await(c->Publish("ch", "x")).Text();
  EXPECT_TRUE(published == r.err.Text() ||
              published.starts_with("redis: server unreachable (dial " + later.host() +
                                    ": Connection refused), retrying "))
      << published;

  later.Start();
  // The first dial after the back-off finds the server; a second or so at most.
  EXPECT_TRUE(WaitFor([&] { return Text(Cmd(c, {"SET", "k", "v"})) == "OK"; }, std::chrono::seconds(5)));
  EXPECT_EQ(later.Cli({"GET", "k"}), "v");
}

TEST_F(RedisClientTest, ServerRestartFailsOnlyTheCommandsInFlight) {
  auto c = Make();
  ASSERT_EQ(Text(Cmd(c, {"SET", "k", "v"})), "OK");
  server_.Stop();
  server_.Start();
  // The pooled connection is dead; the first use finds that out, and it is not retried.
  auto first = Cmd(c, {"SET", "k", "w"});
  if (!first.Ok()) {
    EXPECT_NE(first.err.Text().find("redis: "), std::string::npos);
  }
  EXPECT_EQ(Text(Cmd(c, {"SET", "k", "w"})), "OK");
  EXPECT_EQ(server_.Cli({"GET", "k"}), "w");
}

// Opens one connection and one subscription, and returns the commands each sent, as MONITOR saw them.
struct Handshakes {
  std::vector<std::string> command_conn;
  std::vector<std::string> subscription_conn;
};

Handshakes Observe(RedisServer& server, int64_t db, const std::string& password) {
  RedisServer::Monitor monitor(server);
  RedisOptions o;
  o.host = server.host();
  o.password = password;
  o.db = db;
  auto c = RedisClient::Create(IoContext().get_executor(), o);
  auto set = Await(c->Command({"SET", "k", "v"}));
  EXPECT_TRUE(set.Ok()) << set.err.Text();
  auto sub = c->Subscribe({"news"}, 8);
  EXPECT_TRUE(WaitFor([&] { return server.Cli({"PUBSUB", "NUMSUB", "news"}) == "news\n1"; }));
  monitor.Sync();
  c->Close();

  Handshakes h;
  std::string set_client, sub_client;
  for (const auto& e : monitor.Entries()) {
    if (e.command.rfind("\"SET\"", 0) == 0) set_client = e.client;
    if (e.command.rfind("\"SUBSCRIBE\"", 0) == 0) sub_client = e.client;
  }
  for (const auto& e : monitor.Entries()) {
    if (e.client == set_client) h.command_conn.push_back(e.command);
    if (e.client == sub_client) h.subscription_conn.push_back(e.command);
  }
  return h;
}

TEST(RedisClientHandshake, AuthAndSelectOnlyWhenConfiguredOnEveryConnection) {
  test::IoThread io;
  struct Case {
    std::string password;
    int64_t db;
    std::vector<std::string> prefix;
  };
  const std::vector<Case> cases = {
      {"", 0, {}},
      {"secret", 0, {"\"AUTH\" \"(redacted)\""}},
      {"", 3, {"\"SELECT\" \"3\""}},
      {"secret", 5, {"\"AUTH\" \"(redacted)\"", "\"SELECT\" \"5\""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("password '" + c.password + "' db " + std::to_string(c.db));
    RedisServer server(RedisServer::Options().Password(c.password));
    auto h = Observe(server, c.db, c.password);
    auto want_cmd = c.prefix;
    want_cmd.push_back("\"SET\" \"k\" \"v\"");
    EXPECT_EQ(h.command_conn, want_cmd);
    auto want_sub = c.prefix;
    want_sub.push_back("\"SUBSCRIBE\" \"news\"");
    EXPECT_EQ(h.subscription_conn, want_sub);
    // The value landed in the configured database.
    EXPECT_EQ(server.CliDb(c.db, {"GET", "k"}), "v");
  }
}

TEST(RedisClientHandshake, WrongPasswordFailsTheCommandWithTheServersText) {
  test::IoThread io;
  RedisServer server(RedisServer::Options().Password("secret"));
  RedisOptions o;
  o.host = server.host();
  o.password = "wrong";
  auto c = RedisClient::Create(IoContext().get_executor(), o);
  auto r = Await(c->Command({"SET", "k", "v"}));
  EXPECT_EQ(r.err.Text(), "WRONGPASS invalid username-password pair or user is disabled.");
  EXPECT_EQ(server.Cli({"EXISTS", "k"}), "0");
  // A database the server does not have: nothing may run in database 0 instead.
  o.password = "secret";
  o.db = 99;
  auto c2 = RedisClient::Create(IoContext().get_executor(), o);
  r = Await(c2->Command({"SET", "k", "v"}));
  EXPECT_EQ(r.err.Text(), "ERR DB index is out of range");
  EXPECT_EQ(server.Cli({"EXISTS", "k"}), "0");
  c->Close();
  c2->Close();
}

class RecordingHook : public Hook {
 public:
  void BeforeProcess(const std::vector<std::string>& cmd) override { log.push_back("before " + cmd[0]); }
  void AfterProcess(const std::vector<std::string>& cmd, const Reply* reply, const Error& err) override {
    log.push_back("after " + cmd[0] + " " + (reply ? reply->str : "-") + " " + err.Text());
  }
  void BeforeProcessPipeline(const std::vector<std::vector<std::string>>& cmds) override {
    log.push_back("before pipeline " + std::to_string(cmds.size()));
  }
  void AfterProcessPipeline(const std::vector<std::vector<std::string>>& cmds,
                            const std::vector<Result<Reply>>& replies) override {
    log.push_back("after pipeline " + std::to_string(cmds.size()) + " " + std::to_string(replies.size()) +
                  " " + replies[1].err.Text());
  }
  std::vector<std::string> log;
};

TEST_F(RedisClientTest, HooksSeeEveryCommandAndPipelineInOrder) {
  auto c = Make();
  auto first = std::make_shared<RecordingHook>();
  auto second = std::make_shared<RecordingHook>();
  c->AddHook(first);
  c->AddHook(second);
  Cmd(c, {"SET", "k", "v"});
  Cmd(c, {"HGET", "k", "f"});
  Await(c->Pipeline({{"GET", "k"}, {"HGET", "k", "f"}}));
  // A sequence is commands to the hooks, all sent before any is answered.
  Await(c->Sequence({{"GET", "k"}, {"HGET", "k", "f"}}));
  const std::vector<std::string> want = {
      "before SET",
      "after SET OK ",
      "before HGET",
      "after HGET - WRONGTYPE Operation against a key holding the wrong kind of value",
      "before pipeline 2",
      "after pipeline 2 2 WRONGTYPE Operation against a key holding the wrong kind of value",
      "before GET",
      "before HGET",
      "after GET v ",
      "after HGET - WRONGTYPE Operation against a key holding the wrong kind of value",
  };
  EXPECT_EQ(first->log, want);
  EXPECT_EQ(second->log, want);
}

// Enough sequences at once to keep several pooled connections busy: each one's commands still run back to
// back from one connection, in order, whatever else the pool carries.
TEST_F(RedisClientTest, SequenceRunsItsCommandsInOrderFromOneConnection) {
  RedisOptions o = OptionsFor(server_);
  o.pool_size = 4;
  auto c = Make(o);
  RedisServer::Monitor monitor(server_);
  constexpr int kSequences = 300;
  std::vector<std::future<std::vector<Result<Reply>>>> running;
  for (int i = 0; i < kSequences; ++i) {
    std::string key = "s" + std::to_string(i);
    running.push_back(asio::co_spawn(
        IoContext(), c->Sequence({{"SET", key, "a"}, {"APPEND", key, "b"}, {"HGET", key, "f"}, {"GET", key}}),
        asio::use_future));
  }
  for (auto& f : running) {
    auto rs = f.get();
    ASSERT_EQ(rs.size(), 4u);
    EXPECT_EQ(Text(rs[0]), "OK");
    EXPECT_EQ(Text(rs[1]), "2");
    EXPECT_EQ(Text(rs[2]), "(error) WRONGTYPE Operation against a key holding the wrong kind of value");
    EXPECT_EQ(Text(rs[3]), "ab");
  }
  monitor.Sync();
  std::map<std::string, std::vector<RedisServer::MonitorEntry>> by_key;
  std::set<std::string> clients;
  for (const auto& e : monitor.Entries()) {
    std::smatch m;
    if (!std::regex_search(e.command, m, std::regex("^\"[A-Z]+\" \"(s[0-9]+)\""))) continue;
    by_key[m[1]].push_back(e);
    clients.insert(e.client);
  }
  ASSERT_EQ(by_key.size(), size_t(kSequences));
  for (const auto& [key, entries] : by_key) {
    ASSERT_EQ(entries.size(), 4u) << key;
    for (size_t i = 0; i < entries.size(); ++i) {
      EXPECT_EQ(entries[i].command.substr(0, entries[i].command.find(' ')),
                std::vector<std::string>({"\"SET\"", "\"APPEND\"", "\"HGET\"", "\"GET\""})[i])
          << key;
      EXPECT_EQ(entries[i].client, entries[0].client) << key;
    }
  }
  EXPECT_GT(clients.size(), 1u) << "the sequences all went over one connection: nothing was shown";
}

TEST_F(RedisClientTest, CloseFailsWaitingCommandsAndLaterOnes) {
  RedisOptions o = OptionsFor(server_);
  auto c = Make(o);
  auto blocked = asio::co_spawn(IoContext(), c->Command({"BLPOP", "nothing", "0"}), asio::use_future);
  WaitForCommandInFlight(server_, "blpop");
  auto sub = c->Subscribe({"ch"}, 4);
  auto receive = asio::co_spawn(IoContext(), sub->Receive(), asio::use_future);
  c->Close();
  ASSERT_EQ(blocked.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(blocked.get().err.Text(), "redis: client is closed");
  ASSERT_EQ(receive.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_FALSE(receive.get().Ok());
  EXPECT_EQ(Cmd(c, {"GET", "k"}).err.Text(), "redis: client is closed");
  EXPECT_TRUE(WaitFor([&] { return Clients(server_, "normal") == 0 && Clients(server_, "pubsub") == 0; }));
}

// Pool limits act on real connections, so these wait on the server's view with generous limits.
TEST_F(RedisClientTest, MinIdleConnectionsOpenWithoutCommands) {
  RedisOptions o = OptionsFor(server_);
  o.min_idle_conns = 2;
  o.pool_size = 4;
  auto c = Make(o);
  EXPECT_TRUE(WaitFor([&] { return Clients(server_) == 2; }, std::chrono::seconds(20)));
  // A killed idle connection is replaced.
  server_.KillClients("normal");
  EXPECT_TRUE(WaitFor([&] { return Clients(server_) == 2; }, std::chrono::seconds(20)));
}

TEST_F(RedisClientTest, ManyWaitingCommandsSpreadOverThePoolAndIdleConnectionsClose) {
  RedisOptions o = OptionsFor(server_);
  o.idle_timeout = std::chrono::seconds(1);
  o.pool_size = 4;
  o.command_timeout = std::chrono::seconds(60);
  auto c = Make(o);
  // Enough blocked pops that one connection's queue is too long: the pool opens all its connections,
  // and no more. Busy connections stay however long they wait.
  ASSERT_NO_FATAL_FAILURE(ParkAndServePops(c, 300, [&] { return Clients(server_) == 4; }));
  EXPECT_EQ(Clients(server_), 4u);
  // Then, idle, they close.
  EXPECT_TRUE(WaitFor([&] { return Clients(server_) == 0; }, std::chrono::seconds(20)));
  EXPECT_EQ(Text(Cmd(c, {"PING"})), "PONG");
}

// Once a burst has opened the whole pool, a moderate load still goes to one connection: batches stay
// large instead of each command travelling alone on a connection of its own.
TEST_F(RedisClientTest, ModerateLoadStaysOnOneConnectionOfAnOpenPool) {
  RedisOptions o = OptionsFor(server_);
  o.pool_size = 4;
  o.command_timeout = std::chrono::seconds(60);
  auto c = Make(o);
  ASSERT_NO_FATAL_FAILURE(ParkAndServePops(c, 300, [&] { return Clients(server_) == 4; }));

  RedisServer::Monitor monitor(server_);
  for (int round = 0; round < 20; ++round) {
    std::vector<std::future<Result<Reply>>> batch;
    for (int i = 0; i < 16; ++i) {
      batch.push_back(asio::co_spawn(IoContext(), c->Command({"INCR", "n"}), asio::use_future));
    }
    for (auto& f : batch) EXPECT_TRUE(f.get().Ok());
  }
  monitor.Sync();
  std::set<std::string> clients;
  size_t incrs = 0;
  for (const auto& e : monitor.Entries()) {
    if (e.command.rfind("\"INCR\"", 0) != 0) continue;
    ++incrs;
    clients.insert(e.client);
  }
  EXPECT_EQ(incrs, 320u);
  EXPECT_EQ(clients.size(), 1u);
  EXPECT_EQ(Clients(server_), 4u);
}

TEST_F(RedisClientTest, IdleConnectionsCloseDownToTheMinimum) {
  RedisOptions o = OptionsFor(server_);
  o.idle_timeout = std::chrono::seconds(1);
  o.min_idle_conns = 1;
  o.pool_size = 4;
  o.command_timeout = std::chrono::seconds(60);
  auto c = Make(o);
  ASSERT_NO_FATAL_FAILURE(ParkAndServePops(c, 200, [&] { return Clients(server_) >= 2; }));
  EXPECT_TRUE(WaitFor([&] { return Clients(server_) == 1; }, std::chrono::seconds(20)));
}

// Keeps issuing commands until told to stop; counts the ones that failed.
asio::awaitable<void> Loader(std::shared_ptr<RedisClient> c, const std::atomic<bool>* stop,
                             std::atomic<int>* failed, std::atomic<int>* running) {
  while (!stop->load()) {
    Args cmd{"INCR", "load"};
    auto r = co_await c->Command(std::move(cmd));
    if (!r.Ok()) ++*failed;
  }
  --*running;
}

// The ids of the TCP command connections the server sees.
std::set<std::string> ClientIds(const RedisServer& server) {
  std::set<std::string> ids;
  for (const auto& line : server.ClientList("normal")) ids.insert(line.substr(0, line.find(' ')));
  return ids;
}

TEST_F(RedisClientTest, OldConnectionsAreRetiredWithoutFailingCommands) {
  RedisOptions o = OptionsFor(server_);
  o.max_conn_age = std::chrono::seconds(1);
  o.pool_size = 1;
  auto c = Make(o);
  // A connection that is never quiet still gets replaced: the busy one stops taking commands, a new one
  // takes over, and the old one closes once its replies are in.
  std::atomic<bool> stop{false};
  std::atomic<int> failed{0}, running{32};
  for (int i = 0; i < 32; ++i)
    asio::co_spawn(IoContext(), Loader(c, &stop, &failed, &running), asio::detached);
  std::set<std::string> first;
  ASSERT_TRUE(WaitFor([&] { return (first = ClientIds(server_)).size() == 1; }));
  bool replaced = WaitFor(
      [&] {
        auto now = ClientIds(server_);
        return !now.empty() && *now.begin() != *first.begin() && !now.count(*first.begin());
      },
      std::chrono::seconds(20));
  stop = true;
  ASSERT_TRUE(WaitFor([&] { return running.load() == 0; }));
  EXPECT_TRUE(replaced);
  EXPECT_EQ(failed.load(), 0);
}

TEST_F(RedisClientTest, ABusyOldConnectionIsReplacedWhileItDrains) {
  RedisOptions o = OptionsFor(server_);
  o.max_conn_age = std::chrono::seconds(1);
  o.pool_size = 1;
  o.command_timeout = std::chrono::seconds(60);
  auto c = Make(o);
  ASSERT_EQ(Text(Cmd(c, {"CLIENT", "SETNAME", "first"})), "OK");
  auto blocked = asio::co_spawn(IoContext(), c->Command({"BLPOP", "q", "0"}), asio::use_future);
  WaitForCommandInFlight(server_, "blpop");
  // Past the age and the pool's next look at it (once a second), with room for a loaded machine.
  std::this_thread::sleep_for(std::chrono::seconds(4));
  // The retired connection is full (pool of one) and busy for good, yet the next command does not queue
  // behind the blocked one: it gets a connection of its own.
  auto name = asio::co_spawn(IoContext(), c->Command({"CLIENT", "GETNAME"}), asio::use_future);
  ASSERT_EQ(name.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(Text(name.get()), "(nil)");
  server_.Cli({"RPUSH", "q", "x"});
  EXPECT_EQ(Text(blocked.get()), "[q,x]");
  EXPECT_TRUE(WaitFor([&] {
    for (const auto& line : server_.ClientList("normal")) {
      if (line.find(" name=first ") != std::string::npos) return false;
    }
    return true;
  }));
}

// Waits until the server has n subscribers on the channel, so a publish cannot outrun the subscription.
bool WaitForSubscribers(const RedisServer& server, const std::string& channel, int n) {
  return WaitFor(
      [&] {
        return server.Cli({"PUBSUB", "NUMSUB", channel}) == channel + "\n" + std::to_string(n);
      },
      std::chrono::seconds(20));
}

std::string Receive(const std::shared_ptr<Subscription>& sub) {
  auto m = Await(sub->Receive());
  if (!m.Ok()) return "(error) " + m.err.Text();
  return m.value.channel + ":" + m.value.payload;
}

TEST_F(RedisClientTest, SubscriptionReceivesAndSurvivesKillsAndRestarts) {
  auto c = Make();
  auto sub = c->Subscribe({"kiv-master", "other"}, 16);
  ASSERT_TRUE(WaitForSubscribers(server_, "kiv-master", 1));
  ASSERT_TRUE(WaitForSubscribers(server_, "other", 1));
  ASSERT_TRUE(Await(c->Publish("kiv-master", "[{\"Fd\":\"a:1\",\"Level\":1}]")).Ok());
  ASSERT_TRUE(Await(c->Publish("other", "two")).Ok());
  EXPECT_EQ(Receive(sub), "kiv-master:[{\"Fd\":\"a:1\",\"Level\":1}]");
  EXPECT_EQ(Receive(sub), "other:two");

  EXPECT_EQ(server_.KillClients("pubsub"), 1);
  ASSERT_TRUE(WaitForSubscribers(server_, "kiv-master", 1));
  ASSERT_TRUE(Await(c->Publish("kiv-master", "after kill")).Ok());
  EXPECT_EQ(Receive(sub), "kiv-master:after kill");

  server_.Stop();
  server_.Start();
  ASSERT_TRUE(WaitForSubscribers(server_, "kiv-master", 1));
  ASSERT_TRUE(WaitForSubscribers(server_, "other", 1));
  EXPECT_EQ(server_.Cli({"PUBLISH", "other", "after restart"}), "1");
  EXPECT_EQ(Receive(sub), "other:after restart");
}

TEST_F(RedisClientTest, SubscriptionStartsOnceTheServerComesUp) {
  RedisServer later(RedisServer::Options().Deferred());
  auto c = Make(OptionsFor(later));
  auto sub = c->Subscribe({"kiv-master"}, 16);
  later.Start();
  ASSERT_TRUE(WaitForSubscribers(later, "kiv-master", 1));
  EXPECT_EQ(later.Cli({"PUBLISH", "kiv-master", "hello"}), "1");
  EXPECT_EQ(Receive(sub), "kiv-master:hello");
}

// A full queue stops the reading instead of dropping: every message arrives, in order, once the
// receiver catches up.
TEST_F(RedisClientTest, FullSubscriptionQueueHoldsBackInsteadOfDropping) {
  auto c = Make();
  auto sub = c->Subscribe({"ch"}, 2);
  ASSERT_TRUE(WaitForSubscribers(server_, "ch", 1));
  constexpr int kMessages = 500;
  for (int i = 0; i < kMessages; ++i) ASSERT_EQ(server_.Cli({"PUBLISH", "ch", std::to_string(i)}), "1");
  for (int i = 0; i < kMessages; ++i) ASSERT_EQ(Receive(sub), "ch:" + std::to_string(i));
}

// TryReceive takes what is queued without waiting, in order with Receive, while a full queue keeps
// holding the socket back; an empty or closed subscription gives nothing at once.
TEST_F(RedisClientTest, TryReceiveTakesWhatIsQueuedInOrderWithoutWaiting) {
  auto c = Make();
  auto sub = c->Subscribe({"ch"}, 4);
  ASSERT_TRUE(WaitForSubscribers(server_, "ch", 1));
  EXPECT_FALSE(sub->TryReceive());
  constexpr int kMessages = 200;
  for (int i = 0; i < kMessages; ++i) ASSERT_EQ(server_.Cli({"PUBLISH", "ch", std::to_string(i)}), "1");
  int next = 0;
  int waited = 0;
  while (next < kMessages) {
    ASSERT_EQ(Receive(sub), "ch:" + std::to_string(next++));
    ++waited;
    while (auto m = sub->TryReceive())
      ASSERT_EQ(m->channel + ":" + m->payload, "ch:" + std::to_string(next++));
  }
  EXPECT_LT(waited, kMessages) << "every message was waited for: TryReceive never found one queued";
  EXPECT_FALSE(sub->TryReceive());
  sub->Close();
  EXPECT_FALSE(sub->TryReceive());
}

TEST_F(RedisClientTest, DroppingTheSubscriptionUnsubscribes) {
  auto c = Make();
  auto sub = c->Subscribe({"ch"}, 2);
  ASSERT_TRUE(WaitForSubscribers(server_, "ch", 1));
  sub.reset();
  EXPECT_TRUE(WaitForSubscribers(server_, "ch", 0));
}

}  // namespace
}  // namespace kiv::db
