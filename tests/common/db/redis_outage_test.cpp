// The Redis client while its server is away, against a private redis-server: dials back off, commands
// that find no connection fail at once with the reason, service resumes soon after the server returns,
// and each outage (pool or subscription) is logged once when it begins and once when it ends.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/base/runtime.h"
#include "common/db/redis.h"
#include "fixtures/hang_up_listener.h"
#include "fixtures/io.h"
#include "fixtures/log_capture.h"
#include "fixtures/redis_server.h"
#include "fixtures/stdout_to_file.h"

namespace kiv::db {
namespace {
namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::Await;
using test::RedisServer;
using test::WaitFor;
using SteadyClock = std::chrono::steady_clock;

// The longest wait between two dials (the back-off's cap), and what a loaded machine may add to it.
constexpr auto kRedialCap = 1000ms;
constexpr auto kMargin = 1000ms;
// The dial rate a client may reach against a dead server, all connections together.
constexpr size_t kMostDialsPerSecond = 20;

// Callers issuing commands as fast as they are answered (a failed one pauses its caller 1 ms), with the
// outcomes counted and the error texts kept.
class Load {
 public:
  Load(std::shared_ptr<RedisClient> c, int callers) : running_(callers) {
    for (int i = 0; i < callers; ++i) asio::co_spawn(IoContext(), Caller(c), asio::detached);
  }
  ~Load() { Stop(); }

  void Stop() {
    stop_ = true;
    WaitFor([&] { return running_.load() == 0; }, 20s);
  }
  // From now on, note the time of the first command answered.
  void MarkReturn() {
    std::lock_guard lock(mu_);
    first_ok_after_mark_.reset();
    marked_ = true;
  }
  std::optional<SteadyClock::time_point> FirstAnswerAfterMark() const {
    std::lock_guard lock(mu_);
    return first_ok_after_mark_;
  }
  uint64_t issued() const { return issued_; }
  uint64_t failed() const { return failed_; }
  std::set<std::string> Errors() const {
    std::lock_guard lock(mu_);
    return errors_;
  }

 private:
  asio::awaitable<void> Caller(std::shared_ptr<RedisClient> c) {
    asio::steady_timer pause(co_await asio::this_coro::executor);
    while (!stop_) {
      std::vector<std::string> cmd{"INCR", "load"};
      auto r = co_await c->Command(std::move(cmd));
      ++issued_;
      if (r.Ok()) {
        std::lock_guard lock(mu_);
        if (marked_ && !first_ok_after_mark_) first_ok_after_mark_ = SteadyClock::now();
        continue;
      }
      ++failed_;
      {
        std::lock_guard lock(mu_);
        // Only the shape of a text: the retry time varies.
        errors_.insert(std::regex_replace(r.err.Text(), std::regex("[0-9]+ms"), "Nms"));
      }
      pause.expires_after(1ms);
      co_await pause.async_wait(asio::use_awaitable);
    }
    --running_;
  }

  std::atomic<bool> stop_{false};
  std::atomic<int> running_;
  std::atomic<uint64_t> issued_{0}, failed_{0};
  mutable std::mutex mu_;
  std::set<std::string> errors_;
  bool marked_ = false;
  std::optional<SteadyClock::time_point> first_ok_after_mark_;
};

std::string Joined(const std::set<std::string>& texts) {
  std::string out;
  for (const auto& t : texts) out += "\n  " + t;
  return out;
}

class RedisOutageTest : public ::testing::Test {
 protected:
  std::shared_ptr<RedisClient> Make(RedisOptions o) {
    auto c = RedisClient::Create(IoContext().get_executor(), std::move(o));
    clients_.push_back(c);
    return c;
  }
  RedisOptions Options(const RedisServer& server) {
    RedisOptions o;
    o.host = server.host();
    o.password = server.password();
    o.pool_size = 4;
    return o;
  }
  void TearDown() override {
    for (auto& c : clients_) c->Close();
  }

  test::IoThread io_;
  std::vector<std::shared_ptr<RedisClient>> clients_;
};

// A server that accepts and hangs up at once passes every dial, so only an unanswered connection can
// tell the client it is gone. Eight callers issue thousands of commands a second meanwhile; the pool and
// the subscription together still dial at most a handful of times a second, and the commands fail at
// once with the reason.
TEST_F(RedisOutageTest, DialsBackOffAndCommandsFailFastWhileTheServerHangsUp) {
  RedisServer server;
  auto c = Make(Options(server));
  auto sub = c->Subscribe({"ch"}, 16);
  ASSERT_TRUE(Await(c->Command({"PING"})).Ok());
  ASSERT_TRUE(WaitFor([&] { return server.Cli({"PUBSUB", "NUMSUB", "ch"}) == "ch\n1"; }, 20s));

  server.Stop();
  test::HangUpListener listener(server.port());
  Load load(c, 8);
  std::this_thread::sleep_for(3s);
  load.Stop();

  EXPECT_LE(listener.MostWithin(1s), kMostDialsPerSecond) << listener.accepts() << " dials in all";
  // Commands that waited out the first redial back-off (50 ms) would number under 480 in these 3 s; a loaded
  // box slows the callers' own 1 ms pauses, so the floor sits well above that and well below a calm box's.
  EXPECT_GT(load.issued(), 1000u) << "commands kept coming";
  EXPECT_GT(load.failed(), load.issued() * 9 / 10);
  // The hang-up reaches the client as one of these, depending on how far its write got.
  std::set<std::string> want;
  for (std::string lost : {"End of file", "Connection reset by peer", "Broken pipe"}) {
    want.insert("redis: connection lost: " + lost);
    want.insert("redis: server unreachable (connection lost: " + lost + "), retrying in Nms");
    want.insert("redis: server unreachable (connection lost: " + lost + "), retrying now");
  }
  auto errors = load.Errors();
  for (const auto& e : errors) EXPECT_TRUE(want.count(e)) << "unexpected error: " << e;
  bool fail_fast = false;
  for (const auto& e : errors) fail_fast = fail_fast || e.starts_with("redis: server unreachable");
  EXPECT_TRUE(fail_fast) << Joined(errors);
}

// Redis stops for a while under load and comes back: one Error entry naming the refused dial, one Info
// entry once it answers, no summary for an outage this short, and commands succeed again within the
// back-off's cap of the server answering PING.
TEST_F(RedisOutageTest, OneOutageIsOneEntryWhenItBeginsAndOneWhenItEnds) {
  RedisServer server;
  test::LogCapture log("redis-outage");
  auto c = Make(Options(server));
  ASSERT_TRUE(Await(c->Command({"PING"})).Ok());

  server.Stop();
  Load load(c, 4);
  std::this_thread::sleep_for(2500ms);
  load.MarkReturn();
  server.Start();  // returns once the server answers PING
  auto back = SteadyClock::now();
  ASSERT_TRUE(WaitFor([&] { return load.FirstAnswerAfterMark().has_value(); }, 20s));
  auto resumed = *load.FirstAnswerAfterMark();
  load.Stop();
  EXPECT_LE(resumed - back, kRedialCap + kMargin)
      << std::chrono::duration_cast<std::chrono::milliseconds>(resumed - back).count() << " ms";

  auto down = log.Entries("redis unreachable");
  ASSERT_EQ(down.size(), 1u) << log.All();
  EXPECT_NE(down[0].find("\tERROR\t"), std::string::npos) << down[0];
  EXPECT_NE(down[0].find("\"cause\": \"dial " + server.host() + ": Connection refused\""), std::string::npos)
      << down[0];
  auto up = log.Entries("redis reachable again");
  ASSERT_EQ(up.size(), 1u) << log.All();
  EXPECT_NE(up[0].find("\tINFO\t"), std::string::npos) << up[0];
  std::smatch m;
  ASSERT_TRUE(
      std::regex_search(up[0], m, std::regex("\"down_seconds\": ([0-9.]+), \"failed_commands\": ([0-9]+)")))
      << up[0];
  EXPECT_GE(std::stod(m[1]), 2.0);
  EXPECT_GT(std::stoull(m[2]), 100u);
  EXPECT_TRUE(log.Entries("redis still unreachable").empty()) << log.All();
}

// A rejected AUTH is a failed dial like a refused one: logged once with the server's text (never the
// password), backed off, and the commands that follow fail at once naming the refusal.
TEST_F(RedisOutageTest, WrongPasswordIsOneEntryNamingTheRefusalAndDialsBackOff) {
  RedisServer server(RedisServer::Options().Password("right-pw-1b7"));
  test::LogCapture log("redis-outage");
  RedisOptions o = Options(server);
  o.password = "wrong-pw-9c4e";
  auto c = Make(o);
  // The server counts every connection it accepts, the fixture's own (one per INFO) included.
  auto connections = [&] {
    auto info = server.Cli({"INFO", "stats"});
    std::smatch m;
    EXPECT_TRUE(std::regex_search(info, m, std::regex("total_connections_received:([0-9]+)")));
    return std::stoull(m[1]);
  };
  auto before = connections();
  auto started = SteadyClock::now();
  auto first = Await(c->Command({"SET", "k", "v"}));
  EXPECT_EQ(first.err.Text(), "WRONGPASS invalid username-password pair or user is disabled.");
  Load load(c, 8);
  std::this_thread::sleep_for(2s);
  load.Stop();
  auto dials = connections() - before - 1;
  double secs = std::chrono::duration<double>(SteadyClock::now() - started).count();
  EXPECT_LE(double(dials) / secs, double(kMostDialsPerSecond)) << dials << " dials in " << secs << " s";
  EXPECT_GT(load.issued(), 2000u);

  auto errors = load.Errors();
  EXPECT_TRUE(
      errors.count("redis: server unreachable (AUTH refused: WRONGPASS invalid username-password pair "
                   "or user is disabled.), retrying in Nms"))
      << Joined(errors);
  auto down = log.Entries("redis unreachable");
  ASSERT_EQ(down.size(), 1u) << log.All();
  EXPECT_NE(down[0].find("\"cause\": \"AUTH refused: WRONGPASS invalid username-password pair or user is "
                         "disabled.\""),
            std::string::npos)
      << down[0];
  EXPECT_TRUE(log.Entries("redis reachable again").empty()) << log.All();
  EXPECT_EQ(log.All().find("wrong-pw-9c4e"), std::string::npos);
  EXPECT_EQ(server.Cli({"EXISTS", "k"}), "0");
}

// The subscription's connection is killed: one entry for the loss with its cause, one when the server
// confirms the channel again (within a second), and nothing from the command pool, which lost nothing.
TEST_F(RedisOutageTest, SubscriptionLossAndReturnAreOneEntryEach) {
  RedisServer server;
  test::LogCapture log("redis-outage");
  auto c = Make(Options(server));
  auto sub = c->Subscribe({"ch"}, 16);
  ASSERT_TRUE(WaitFor([&] { return server.Cli({"PUBSUB", "NUMSUB", "ch"}) == "ch\n1"; }, 20s));
  ASSERT_TRUE(Await(c->Publish("ch", "before")).Ok());
  ASSERT_EQ(Await(sub->Receive()).value.payload, "before");

  auto killed = SteadyClock::now();
  ASSERT_EQ(server.KillClients("pubsub"), 1);
  // Published until one subscriber takes it: the first message the new subscription receives.
  ASSERT_TRUE(WaitFor([&] { return server.Cli({"PUBLISH", "ch", "after"}) == "1"; }, 20s));
  auto resumed = SteadyClock::now();
  EXPECT_LE(resumed - killed, 1s)
      << std::chrono::duration_cast<std::chrono::milliseconds>(resumed - killed).count() << " ms";
  auto m = Await(sub->Receive());
  ASSERT_TRUE(m.Ok());
  EXPECT_EQ(m.value.payload, "after");

  ASSERT_TRUE(WaitFor([&] { return !log.Entries("redis subscription restored").empty(); }, 20s)) << log.All();
  auto lost = log.Entries("redis subscription lost");
  ASSERT_EQ(lost.size(), 1u) << log.All();
  EXPECT_NE(lost[0].find("\tERROR\t"), std::string::npos) << lost[0];
  EXPECT_NE(lost[0].find("\"cause\": \"connection lost: End of file\""), std::string::npos) << lost[0];
  auto restored = log.Entries("redis subscription restored");
  ASSERT_EQ(restored.size(), 1u);
  EXPECT_NE(restored[0].find("\tINFO\t"), std::string::npos) << restored[0];
  EXPECT_NE(restored[0].find("\"failed_attempts\": 1"), std::string::npos) << restored[0];
  EXPECT_TRUE(log.Entries("redis unreachable").empty()) << log.All();
}

}  // namespace
}  // namespace kiv::db
