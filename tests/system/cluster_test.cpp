// Several instances sharing one Redis, each in its own network namespace so their node addresses differ
// as on real hosts. Needs root (CI has it); skipped elsewhere. Redis runs in the hub namespace: one
// server, or (for the fleet) also a cluster of three primaries.
#include <signal.h>

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <ctime>
#include <map>
#include <set>
#include <thread>

#include "fixtures/io.h"
#include "fixtures/netns.h"
#include "fixtures/redis_backend.h"
#include "fixtures/service.h"
#include "fixtures/ws_client.h"

namespace kiv::test {
namespace {

using namespace std::chrono_literals;

struct Node {
  std::string id;
  int instance = 0;
  std::unique_ptr<WsClient> conn;
  std::string role;  // latest role announced to this connection
  std::string fd;    // connection address, learned from any announcement
};

std::string Report(const Node& n) {
  return R"({"key":"report","value":{"Id":")" + n.id + R"(","Gid":"cg","Isp":1,"Pn":)" +
         std::to_string(100 + n.id.size()) + R"(,"StartAt":)" +
         std::to_string(int64_t(std::time(nullptr)) - 100) + R"(,"SourceGid":"","NodeType":16}})";
}

// Reads what the service said to n within limit; keeps the latest role and the connection address.
void Drain(Node& n, std::chrono::milliseconds limit) {
  while (auto text = n.conn->ReadText(limit)) {
    auto key = text->find(R"("key":")") + 7;
    n.role = text->substr(key, text->find('"', key) - key);
    auto fd = text->find(R"("Fd":")") + 6;
    n.fd = text->substr(fd, text->find('"', fd) - fd);
    limit = 50ms;
  }
}

class MultiInstance : public ::testing::Test {
 protected:
  // The lab, Redis of that kind in its hub namespace, and three instances pointed at it.
  void Start(RedisKind kind) {
    if (auto why = NetnsLab::Unavailable(); !why.empty())
      GTEST_SKIP() << "multi-instance test skipped: " << why;
    lab_ = std::make_unique<NetnsLab>(3);
    ASSERT_TRUE(lab_->ok()) << lab_->error();
    redis_ =
        StartRedis(kind, {.prefix = {"ip", "netns", "exec", lab_->hub()}, .bind = NetnsLab::HubAddress()});
    for (int i = 0; i < 3; ++i) {
      instances_.push_back(std::make_unique<Service>(Service::Options{
          // Production reads the Redis settings from server-prod.yaml; the local settings always come from
          // server-dev.yaml.
          .files = {{"server-prod.yaml", ServerYaml(redis_->entry(), 0, 3)},
                    {"server-dev.yaml", ServerYaml(redis_->entry(), 0, 3)}},
          .env = {{"MODE", "prod"}},
          .prefix = {"ip", "netns", "exec", lab_->instance(i)}}));
    }
  }
  void TearDown() override {
    instances_.clear();
    redis_.reset();
    lab_.reset();
  }

  std::unique_ptr<WsClient> Dial(int instance) {
    return WsClient::Connect({.host = NetnsLab::InstanceAddress(instance), .netns = lab_->hub()}, 20s);
  }
  // Announcements made before an instance has subscribed never reach it: waits for all three.
  bool WaitSubscribed() {
    return WaitFor([&] { return redis_->Subscribers("kiv-master") == 3; }, 20s);
  }
  // Every live node reports, then what it was told is read.
  void Round(std::vector<Node>& nodes) {
    for (auto& n : nodes) {
      if (n.conn) {
        ASSERT_TRUE(n.conn->SendText(Report(n))) << n.id;
      }
    }
    for (auto& n : nodes) {
      if (n.conn) Drain(n, 1s);
    }
  }

  std::unique_ptr<NetnsLab> lab_;  // declared first: destroyed after the processes inside it
  std::unique_ptr<RedisBackend> redis_;
  std::vector<std::unique_ptr<Service>> instances_;
};

// Over a minute and a half, mostly waiting for a killed instance's records to expire: run once, not again
// under the sanitizers, and against one server only.
class ClusterSlow : public MultiInstance {
 protected:
  void SetUp() override { Start(RedisKind::kSingle); }
};

class Cluster : public MultiInstance, public ::testing::WithParamInterface<RedisKind> {
 protected:
  void SetUp() override { Start(GetParam()); }
};

INSTANTIATE_TEST_SUITE_P(, Cluster, ::testing::Values(RedisKind::kSingle, RedisKind::kCluster),
                         [](const auto& info) { return KindName(info.param); });

TEST_F(ClusterSlow, NodesSpreadOverInstancesAreToldByTheirOwnInstanceAndRecoverFromAKilledOne) {
  std::vector<Node> nodes;
  for (int i = 0; i < 9; ++i) {
    Node n{"cn" + std::to_string(i), i % 3, Dial(i % 3), "", ""};
    ASSERT_NE(n.conn, nullptr) << "instance " << n.instance << " unreachable";
    nodes.push_back(std::move(n));
  }
  ASSERT_TRUE(WaitSubscribed()) << redis_->Subscribers("kiv-master");
  // One at a time, so the fill has no races: the first three are admitted, the rest told they are slaves.
  for (auto& n : nodes) {
    ASSERT_TRUE(n.conn->SendText(Report(n)));
    Drain(n, 5s);
  }
  // The first three are admitted. The fourth takes the group's update lock and is told it is a slave; the
  // rest report within that lock period and hear nothing for now.
  for (int i = 0; i < 9; ++i) {
    const Node& n = nodes[size_t(i)];
    if (i < 3) {
      EXPECT_EQ(n.role, "master") << n.id;
    } else if (i == 3) {
      EXPECT_EQ(n.role, "slave") << n.id;
    } else {
      EXPECT_TRUE(n.role.empty() || n.role == "slave") << n.id << " " << n.role;
    }
    // Each answer names the connection on the instance that holds it.
    if (!n.role.empty()) {
      EXPECT_TRUE(n.fd.starts_with(NetnsLab::InstanceAddress(n.instance) + ":")) << n.fd;
    }
  }
  auto masters = [&] {
    std::set<std::string> told;
    for (const auto& n : nodes) {
      if (n.conn && n.role == "master") told.insert(n.fd);
    }
    return told;
  };
  for (int r = 0; r < 3; ++r) Round(nodes);
  EXPECT_EQ(masters().size(), 3u);

  // Instance 0 dies without a goodbye; its nodes reconnect to the others.
  instances_[0]->Kill(SIGKILL);
  instances_[0]->Wait(10s);
  for (auto& n : nodes) {
    if (n.instance != 0) continue;
    n.instance = n.id.back() % 2 == 0 ? 1 : 2;
    n.conn = Dial(n.instance);
    n.role.clear();
    n.fd.clear();
    ASSERT_NE(n.conn, nullptr);
  }
  // The dead masters' records expire within 60 s; until then they hold their places. Keep reporting.
  auto deadline = std::chrono::steady_clock::now() + 100s;
  std::set<std::string> told;
  std::vector<std::string> stored;
  do {
    Round(nodes);
    std::this_thread::sleep_for(1s);
    told = masters();
    std::string list = redis_->Cli({"GET", "master:cg:p2"});
    stored.clear();
    for (const auto& n : nodes) {
      if (!n.fd.empty() && list.find("\"" + n.fd + "\"") != std::string::npos) stored.push_back(n.fd);
    }
  } while ((stored.size() != 3 || told.size() != 3) && std::chrono::steady_clock::now() < deadline);
  EXPECT_EQ(stored.size(), 3u) << redis_->Cli({"GET", "master:cg:p2"});
  EXPECT_EQ(told, std::set<std::string>(stored.begin(), stored.end()));
  for (const auto& fd : told) EXPECT_FALSE(fd.starts_with(NetnsLab::InstanceAddress(0) + ":")) << fd;
}

// The fleet simulator spread over the three instances: each Gid has nodes on every instance, so
// admissions, re-selections and announcements cross instances. Nothing may be lost, and no connection may
// be told another connection's address.
TEST_P(Cluster, FleetSimulatorSpreadOverInstancesLosesNothing) {
  ASSERT_TRUE(WaitSubscribed()) << redis_->Subscribers("kiv-master");
  std::string targets;
  for (int i = 0; i < 3; ++i) targets += (i ? "," : "") + NetnsLab::InstanceAddress(i) + ":8000";
  Service bench(
      {.prefix = {"ip", "netns", "exec", lab_->hub()},
       .program = std::string(KIV_BINARY_DIR) + "/tools/kiv-bench/kiv-bench",
       .args = {"report", "--mode", "redis", "--quota", "3", "--target", targets, "--conns", "90", "--groups",
                "6", "--period", "1", "--duration", "5", "--drain", "3", "--json", "--quiet"}});
  ASSERT_EQ(bench.Wait(60s), 0) << bench.Stdout();
  boost::system::error_code ec;
  auto v = boost::json::parse(bench.Stdout(), ec);
  ASSERT_TRUE(!ec && v.is_object()) << bench.Stdout();
  const auto& r = v.as_object();
  auto u = [&](const char* key) { return r.at(key).to_number<uint64_t>(); };
  EXPECT_EQ(r.at("target").as_string(), targets);
  EXPECT_EQ(u("upgrades"), 90u);
  EXPECT_GE(u("reports_sent"), 90u * 4) << "every node reports about once a second for five seconds";
  EXPECT_EQ(u("lost"), 0u) << boost::json::serialize(r);
  EXPECT_EQ(u("error_total"), 0u) << boost::json::serialize(r);
  EXPECT_EQ(u("answered") + u("unanswered_lock"), u("reports_sent"));
  EXPECT_GT(u("role_master"), 0u);
  for (int i = 0; i < 3; ++i)
    EXPECT_GT(instances_[size_t(i)]->CountStdout("\"msg\":\"read msg\""), 0u)
        << "no report reached instance " << i;
}

}  // namespace
}  // namespace kiv::test
