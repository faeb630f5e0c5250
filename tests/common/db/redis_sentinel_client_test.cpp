// The Sentinel client against a real primary, replica and three sentinels: commands go to the primary
// the sentinels name, a failover moves the pool and the subscription and fails what was in flight on the
// old primary with the switch named, a replica is refused as a primary, and without any sentinel the
// error says so.
#include <signal.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/base/runtime.h"
#include "common/db/redis.h"
#include "common/db/redis_node.h"
#include "fixtures/io.h"
#include "fixtures/log_capture.h"
#include "fixtures/redis_server.h"

namespace kiv::db {
namespace {
using test::Await;
using test::RedisServer;
using test::WaitFor;
using namespace std::chrono_literals;

constexpr const char* kName = "kivprimary";

class SentinelClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    replica_ = std::make_unique<RedisServer>(
        RedisServer::Options().Arg("--replicaof").Arg("127.0.0.1").Arg(std::to_string(primary_.port())));
    ASSERT_TRUE(WaitFor(
        [&] {
          return replica_->Cli({"INFO", "replication"}).find("master_link_status:up") != std::string::npos;
        },
        20s));
    for (auto& s : sentinels_) {
      s = std::make_unique<RedisServer>(
          RedisServer::Options()
              .ConfigLine("sentinel monitor " + std::string(kName) + " 127.0.0.1 " +
                          std::to_string(primary_.port()) + " 2")
              .ConfigLine("sentinel down-after-milliseconds " + std::string(kName) + " 1000")
              .ConfigLine("sentinel failover-timeout " + std::string(kName) + " 10000")
              .Arg("--sentinel"));
    }
    // The sentinels know the replica (a failover needs one to promote).
    ASSERT_TRUE(WaitFor(
        [&] {
          return !sentinels_[0]->CliList({"SENTINEL", "REPLICAS", kName}).empty();
        },
        30s));
  }

  RedisOptions Options() const {
    RedisOptions o;
    o.sentinel.master_name = kName;
    for (const auto& s : sentinels_) o.sentinel.addrs.push_back(s->host());
    o.command_timeout = 15s;  // a command held by a stopped primary waits for the failover, not a deadline
    return o;
  }

  test::IoThread io_;
  RedisServer primary_;
  std::unique_ptr<RedisServer> replica_;
  std::array<std::unique_ptr<RedisServer>, 3> sentinels_;
};

// What a sentinel names is used only when it names a server: anything else would send the pool to the
// default address, 127.0.0.1:6379.
TEST(SentinelPrimaryAddress, OnlyAHostAndAPortNameAServer) {
  struct Case {
    std::string ip, port;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"10.0.0.6", "6379", "10.0.0.6:6379"},
      {"redis-1.internal", "1", "redis-1.internal:1"},
      {"fd00::6", "65535", "[fd00::6]:65535"},
      {"", "", std::nullopt},
      {"10.0.0.6", "", std::nullopt},
      {"", "6379", std::nullopt},
      {"10.0.0.6", "0", std::nullopt},
      {"10.0.0.6", "65536", std::nullopt},
      {"10.0.0.6", "99999999999", std::nullopt},
      {"10.0.0.6", "+6379", std::nullopt},
      {"10.0.0.6", "6379x", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(detail::SentinelPrimaryAddress(c.ip, c.port), c.want) << c.ip << " " << c.port;
  }
}

TEST_F(SentinelClientTest, FollowsAFailoverWithPoolAndSubscription) {
  test::LogCapture log("sentinel-failover");
  auto made = RedisClient::New(IoContext().get_executor(), Options());
  ASSERT_TRUE(made.Ok()) << made.err.Text();
  auto client = made.value;
  auto set = Await(client->Command({"SET", "k", "on-primary"}));
  ASSERT_TRUE(set.Ok()) << set.err.Text();
  EXPECT_EQ(primary_.Cli({"GET", "k"}), "on-primary");
  auto sub = client->Subscribe({"kiv-master"}, 16);
  ASSERT_TRUE(WaitFor([&] { return !primary_.ClientList("pubsub").empty(); }));

  // A primary that stops answering holds a command; the forced failover fails it with the switch named.
  ASSERT_EQ(kill(primary_.pid(), SIGSTOP), 0);
  auto held =
      boost::asio::co_spawn(IoContext(), client->Command({"SET", "k", "held"}), boost::asio::use_future);
  std::this_thread::sleep_for(200ms);
  ASSERT_EQ(sentinels_[0]->Cli({"SENTINEL", "FAILOVER", kName}), "OK");
  ASSERT_EQ(held.wait_for(20s), std::future_status::ready);
  auto r = held.get();
  ASSERT_FALSE(r.Ok());
  EXPECT_EQ(r.err.Text(), "redis: primary switched from " + primary_.host() + " to " + replica_->host());
  ASSERT_EQ(kill(primary_.pid(), SIGCONT), 0);

  // New commands and the subscription are on the promoted replica.
  auto after = Await(client->Command({"SET", "k", "on-replica"}));
  ASSERT_TRUE(after.Ok()) << after.err.Text();
  EXPECT_EQ(replica_->Cli({"GET", "k"}), "on-replica");
  ASSERT_TRUE(WaitFor([&] { return !replica_->ClientList("pubsub").empty(); }));
  replica_->Cli({"PUBLISH", "kiv-master", "[1]"});
  auto m = Await(sub->Receive(), 10s);
  ASSERT_TRUE(m.Ok()) << m.err.Text();
  EXPECT_EQ(m.value.payload, "[1]");

  // The old primary comes back as a replica; the client stays where it is, and said so once.
  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(Await(client->Command({"SET", "k2", "v"})).Ok());
  EXPECT_EQ(log.Entries("redis primary switched").size(), 1u) << log.All();
  sub->Close();
  client->Close();
}

TEST_F(SentinelClientTest, AReplicaIsRefusedAsAPrimaryAndNoSentinelIsNamedAsTheCause) {
  RedisOptions o;
  o.host = replica_->host();
  o.require_primary = true;
  auto client = RedisClient::Create(IoContext().get_executor(), o);
  auto r = Await(client->Command({"GET", "k"}));
  ASSERT_FALSE(r.Ok());
  EXPECT_NE(r.err.Text().find("not a primary (role slave)"), std::string::npos) << r.err.Text();
  client->Close();

  RedisOptions none;
  none.sentinel.master_name = kName;
  none.sentinel.addrs = {"127.0.0.1:" + std::to_string(test::FreeLoopbackPort())};
  auto lost = RedisClient::Create(IoContext().get_executor(), none);
  auto e = Await(lost->Command({"GET", "k"}));
  ASSERT_FALSE(e.Ok());
  EXPECT_TRUE(e.err.Text().starts_with("redis: no sentinel named the primary of kivprimary (" +
                                       none.sentinel.addrs[0] + ": dial "))
      << e.err.Text();
  lost->Close();
}

}  // namespace
}  // namespace kiv::db
