// The cluster client against three real cluster nodes: keys land on the node of their slot, an MGET over
// all of them comes back in key order, MOVED and ASK are followed as a slot moves, announcements reach a
// subscriber on another node, and a command to a dead node fails while the others go on.
#include <gtest/gtest.h>

#include <array>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/base/runtime.h"
#include "common/db/redis.h"
#include "common/db/redis_cluster.h"
#include "fixtures/io.h"
#include "fixtures/redis_server.h"

namespace kiv::db {
namespace {
using test::Await;
using test::RedisServer;
using test::WaitFor;
using namespace std::chrono_literals;

// Three primaries holding 0-5460, 5461-10922 and 10923-16383, met and agreed.
class ClusterClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto& n : nodes_) {
      n = std::make_unique<RedisServer>(
          RedisServer::Options().ClusterNode().Arg("--cluster-node-timeout").Arg("5000"));
    }
    const std::array<std::pair<int, int>, 3> ranges = {{{0, 5460}, {5461, 10922}, {10923, 16383}}};
    for (size_t i = 0; i < 3; ++i) {
      ASSERT_EQ(nodes_[i]->Cli({"CLUSTER", "ADDSLOTSRANGE", std::to_string(ranges[i].first),
                                std::to_string(ranges[i].second)}),
                "OK");
      ids_[i] = nodes_[i]->Cli({"CLUSTER", "MYID"});
    }
    for (size_t i = 1; i < 3; ++i) {
      ASSERT_EQ(nodes_[0]->Cli({"CLUSTER", "MEET", "127.0.0.1", std::to_string(nodes_[i]->port())}), "OK");
    }
    ASSERT_TRUE(WaitFor(
        [&] {
          for (auto& n : nodes_) {
            if (n->Cli({"CLUSTER", "INFO"}).find("cluster_state:ok") == std::string::npos) return false;
            if (n->CliList({"CLUSTER", "SLOTS"}).size() < 3) return false;
          }
          return true;
        },
        30s));
    RedisOptions o;
    o.cluster = true;
    for (auto& n : nodes_) o.addrs.push_back(n->host());
    auto made = RedisClient::New(IoContext().get_executor(), o);
    ASSERT_TRUE(made.Ok()) << made.err.Text();
    client_ = made.value;
  }
  void TearDown() override {
    if (client_) client_->Close();
  }

  Result<Reply> Cmd(std::vector<std::string> args) { return Await(client_->Command(std::move(args))); }

  // The node whose range holds slot.
  size_t Owner(uint16_t slot) const { return slot <= 5460 ? 0 : slot <= 10922 ? 1 : 2; }

  // Moves slot from node `from` to node `to` the way redis-cli does it, key by key; with finish false it
  // stops with the slot still migrating (keys already moved answer ASK on `from`).
  void MoveSlot(uint16_t slot, size_t from, size_t to, bool finish) {
    const std::string s = std::to_string(slot);
    ASSERT_EQ(nodes_[to]->Cli({"CLUSTER", "SETSLOT", s, "IMPORTING", ids_[from]}), "OK");
    ASSERT_EQ(nodes_[from]->Cli({"CLUSTER", "SETSLOT", s, "MIGRATING", ids_[to]}), "OK");
    for (const auto& key : nodes_[from]->CliList({"CLUSTER", "GETKEYSINSLOT", s, "1000"})) {
      ASSERT_EQ(
          nodes_[from]->Cli({"MIGRATE", "127.0.0.1", std::to_string(nodes_[to]->port()), key, "0", "5000"}),
          "OK");
    }
    if (!finish) return;
    for (auto& n : nodes_) ASSERT_EQ(n->Cli({"CLUSTER", "SETSLOT", s, "NODE", ids_[to]}), "OK");
  }

  test::IoThread io_;
  std::array<std::unique_ptr<RedisServer>, 3> nodes_;
  std::array<std::string, 3> ids_;
  std::shared_ptr<RedisClient> client_;
};

TEST_F(ClusterClientTest, KeysLandOnTheirSlotsNodeAndMgetComesBackInKeyOrder) {
  std::vector<std::string> keys;
  std::map<size_t, int> per_node;
  for (int i = 0; i < 60; ++i) {
    keys.push_back("info:192.0.2." + std::to_string(i) + ":4000");
    auto set = Cmd({"SET", keys.back(), "v" + std::to_string(i)});
    ASSERT_TRUE(set.Ok()) << set.err.Text();
    size_t owner = Owner(detail::KeySlot(keys.back()));
    ++per_node[owner];
    EXPECT_EQ(nodes_[owner]->Cli({"GET", keys.back()}), "v" + std::to_string(i)) << keys.back();
  }
  ASSERT_EQ(per_node.size(), 3u);  // the keys span every node, so the MGET below is split three ways

  std::vector<std::string> mget = {"MGET"};
  for (size_t i = 0; i < keys.size(); ++i) {
    mget.push_back(keys[i]);
    if (i == 7) mget.push_back("info:absent");
  }
  auto r = Cmd(mget);
  ASSERT_TRUE(r.Ok()) << r.err.Text();
  ASSERT_EQ(r.value.elements.size(), keys.size() + 1);
  for (size_t i = 0, k = 0; i < r.value.elements.size(); ++i) {
    if (i == 8) {
      EXPECT_TRUE(r.value.elements[i].IsNil());
      continue;
    }
    EXPECT_EQ(r.value.elements[i].str, "v" + std::to_string(k)) << i;
    ++k;
  }

  // A pipeline of commands of different nodes answers in its own order.
  auto p = Await(client_->Pipeline({{"GET", keys[0]}, {"GET", keys[1]}, {"GET", keys[2]}, {"PING"}}));
  ASSERT_EQ(p.size(), 4u);
  EXPECT_EQ(p[0].value.str, "v0");
  EXPECT_EQ(p[1].value.str, "v1");
  EXPECT_EQ(p[2].value.str, "v2");
  EXPECT_EQ(p[3].value.str, "PONG");
}

TEST_F(ClusterClientTest, FollowsAskWhileASlotMovesAndMovedOnceItHas) {
  const std::string key = "lock:g-moving";
  const uint16_t slot = detail::KeySlot(key);
  const size_t from = Owner(slot), to = (from + 1) % 3;
  ASSERT_TRUE(Cmd({"SET", key, "before"}).Ok());

  // Migrating: the key already moved is only reachable with ASKING on the importing node.
  MoveSlot(slot, from, to, false);
  EXPECT_EQ(nodes_[from]->Cli({"GET", key}).substr(0, 11), "(error) ASK");
  auto asked = Cmd({"GET", key});
  ASSERT_TRUE(asked.Ok()) << asked.err.Text();
  EXPECT_EQ(asked.value.str, "before");

  // Moved for good: the first command learns it from MOVED, later ones go straight to the new node.
  for (auto& n : nodes_)
    ASSERT_EQ(n->Cli({"CLUSTER", "SETSLOT", std::to_string(slot), "NODE", ids_[to]}), "OK");
  auto moved = Cmd({"SET", key, "after"});
  ASSERT_TRUE(moved.Ok()) << moved.err.Text();
  EXPECT_EQ(nodes_[to]->Cli({"GET", key}), "after");
  RedisServer::Monitor old_owner(*nodes_[from]);
  for (int i = 0; i < 5; ++i) ASSERT_EQ(Cmd({"GET", key}).value.str, "after");
  old_owner.Sync();
  for (const auto& line : old_owner.Lines()) EXPECT_EQ(line.find(key), std::string::npos) << line;
}

TEST_F(ClusterClientTest, AnnouncementsReachASubscriberWhateverNodePublishes) {
  auto sub = client_->Subscribe({"kiv-master"}, 16);
  // Subscribed once some node counts the subscriber.
  ASSERT_TRUE(WaitFor([&] {
    for (auto& n : nodes_) {
      if (!n->ClientList("pubsub").empty()) return true;
    }
    return false;
  }));
  ASSERT_FALSE(Await(client_->Publish("kiv-master", "[1]")));
  // A PUBLISH on a node that is not the subscriber's reaches it too.
  for (auto& n : nodes_) {
    if (n->ClientList("pubsub").empty()) {
      n->Cli({"PUBLISH", "kiv-master", "[2]"});
      break;
    }
  }
  // Two nodes' publishes reach the subscriber's node over the cluster bus in no set order.
  std::multiset<std::string> got;
  for (int i = 0; i < 2; ++i) {
    auto m = Await(sub->Receive(), 10s);
    ASSERT_TRUE(m.Ok()) << m.err.Text();
    got.insert(m.value.payload);
  }
  EXPECT_EQ(got, (std::multiset<std::string>{"[1]", "[2]"}));
  sub->Close();
}

TEST_F(ClusterClientTest, ACommandToADeadNodeFailsAndTheOthersGoOn) {
  std::array<std::string, 3> key_on;
  for (int i = 0; std::any_of(key_on.begin(), key_on.end(), [](auto& k) { return k.empty(); }); ++i) {
    std::string k = "rank:g" + std::to_string(i) + ":p2";
    auto& slot = key_on[Owner(detail::KeySlot(k))];
    if (slot.empty()) slot = k;
  }
  for (const auto& k : key_on) ASSERT_TRUE(Cmd({"ZADD", k, "1", "a"}).Ok()) << k;

  nodes_[2]->Stop();
  auto failed = Cmd({"ZADD", key_on[2], "2", "b"});
  ASSERT_FALSE(failed.Ok());
  EXPECT_TRUE(failed.err.Text().starts_with("redis: ")) << failed.err.Text();
  for (size_t i = 0; i < 2; ++i) {
    auto ok = Cmd({"ZADD", key_on[i], "2", "b"});
    EXPECT_TRUE(ok.Ok()) << ok.err.Text();
  }
}

}  // namespace
}  // namespace kiv::db
