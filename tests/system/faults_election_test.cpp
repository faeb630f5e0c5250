// The election under a Redis that stops answering for a while: no node is told a role that a failed read
// made up, and answers come back as soon as Redis does.
#include <gtest/gtest.h>

#include <signal.h>

#include <boost/json.hpp>

#include <ctime>
#include <future>
#include <thread>

#include "fixtures/bench_run.h"
#include "fixtures/io.h"
#include "fixtures/redis_server.h"
#include "fixtures/service.h"
#include "fixtures/ws_client.h"

namespace kiv::test {
namespace {

using namespace std::chrono_literals;

std::string Report(const std::string& id, const std::string& gid) {
  return R"({"key":"report","value":{"Id":")" + id + R"(","Gid":")" + gid +
         R"(","Isp":1,"Pn":100,"StartAt":)" + std::to_string(int64_t(std::time(nullptr)) - 100) +
         R"(,"SourceGid":"","NodeType":16}})";
}

TEST(FaultsSlow, RedisStallTellsNoNodeOfARoomyGroupItIsASlave) {
  RedisServer redis;
  // 50 Gids of 10 nodes under the default quota of 30: no group is ever full.
  Service svc({.files = {{"server-dev.yaml", ServerYaml(redis.host())}}});
  ASSERT_NE(WsClient::Connect({}, 20s), nullptr);

  auto fleet = std::async(std::launch::async, [] {
    return RunBench({"report", "--mode", "redis", "--conns", "500", "--groups", "50", "--period", "1",
                     "--duration", "22", "--drain", "3", "--answer-timeout", "5"});
  });
  std::this_thread::sleep_for(6s);
  ASSERT_EQ(::kill(redis.pid(), SIGSTOP), 0);
  std::this_thread::sleep_for(8s);
  ASSERT_EQ(::kill(redis.pid(), SIGCONT), 0);
  auto resumed = std::chrono::steady_clock::now();

  // A node of its own group reports until it is answered.
  auto probe = WsClient::Connect({}, 10s);
  ASSERT_NE(probe, nullptr);
  std::optional<std::string> answer;
  while (!answer && std::chrono::steady_clock::now() - resumed < 10s) {
    ASSERT_TRUE(probe->SendText(Report("probe", "probe-group")));
    answer = probe->ReadText(200ms);
  }
  auto waited =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - resumed);
  ASSERT_TRUE(answer.has_value());
  EXPECT_NE(answer->find(R"("key":"master")"), std::string::npos) << *answer;
  EXPECT_LT(waited, 2s) << waited.count() << " ms";

  auto r = fleet.get();
  ASSERT_FALSE(r.empty());
  EXPECT_GT(U(r, "role_master"), 1000u) << boost::json::serialize(r);
  EXPECT_EQ(U(r, "role_slave"), 0u) << boost::json::serialize(r);
  EXPECT_FALSE(svc.Wait(100ms).has_value()) << "the service must keep running";
}

}  // namespace
}  // namespace kiv::test
