// One instance end to end: real WebSocket clients report, the built binary elects and answers. The
// shared-mode cases run against one Redis server and against a cluster of three primaries alike: the
// election's commands are the same, only the server each key lives on differs.
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <string_view>
#include <thread>

#include "fixtures/io.h"
#include "fixtures/redis_backend.h"
#include "fixtures/redis_server.h"
#include "fixtures/service.h"
#include "fixtures/ws_client.h"

namespace kiv::test {
namespace {

using namespace std::chrono_literals;

std::string Report(const std::string& id, const std::string& gid, int pn, int node_type = 16,
                   int64_t start_at = int64_t(std::time(nullptr)) - 100) {
  return R"({"key":"report","value":{"Id":")" + id + R"(","Gid":")" + gid + R"(","Isp":1,"Pn":)" +
         std::to_string(pn) + R"(,"StartAt":)" + std::to_string(start_at) + R"(,"SourceGid":"","NodeType":)" +
         std::to_string(node_type) + "}}";
}

std::unique_ptr<WsClient> Dial() {
  auto c = WsClient::Connect({}, 15s);
  EXPECT_NE(c, nullptr);
  return c;
}

TEST(Election, LocalModeAnswersMastersPerGid) {
  RedisServer redis(RedisServer::Options().Deferred());  // local mode needs no Redis
  Service svc({.files = {{"server-dev.yaml", ServerYaml(redis.host(), 1, 2)}}});
  auto a = Dial(), b = Dial(), c = Dial(), other = Dial();
  ASSERT_TRUE(a && b && c && other);

  ASSERT_TRUE(a->SendText(Report("a", "g1", 10)));
  EXPECT_EQ(ReadRole(*a), "master");
  ASSERT_TRUE(b->SendText(Report("b", "g1", 10)));
  EXPECT_EQ(ReadRole(*b), "master");
  ASSERT_TRUE(c->SendText(Report("c", "g1", 99999)));
  EXPECT_EQ(ReadRole(*c, 1s), "") << "a slave gets no answer in local mode";
  ASSERT_TRUE(a->SendText(Report("a", "g1", 10)));
  EXPECT_EQ(ReadRole(*a), "master");
  // Same Id in another Gid: an independent record with its own slots.
  ASSERT_TRUE(other->SendText(Report("c", "g2", 10)));
  EXPECT_EQ(ReadRole(*other), "master");

  EXPECT_EQ(svc.CountStdout("88888888 HandleText(), mSetHuiYuanNum=2, mMode=1\n"), 1u) << svc.Stdout();
}

class ElectionOnRedis : public ::testing::TestWithParam<RedisKind> {
 protected:
  void SetUp() override { backend_ = StartRedis(GetParam()); }
  RedisBackend& Redis() { return *backend_; }

 private:
  std::unique_ptr<RedisBackend> backend_;
};

INSTANTIATE_TEST_SUITE_P(, ElectionOnRedis, ::testing::Values(RedisKind::kSingle, RedisKind::kCluster),
                         [](const auto& info) { return KindName(info.param); });

TEST_P(ElectionOnRedis, SharedModeFillsPreemptsAndReplacesDepartedMasters) {
  RedisBackend& redis = Redis();
  Service svc({.files = {{"server-dev.yaml", ServerYaml(redis.entry(), 0, 2)}}});
  auto n1 = Dial(), n2 = Dial(), n3 = Dial(), n4 = Dial();
  ASSERT_TRUE(n1 && n2 && n3 && n4);

  ASSERT_TRUE(n1->SendText(Report("n1", "g", 100)));
  EXPECT_EQ(ReadRole(*n1), "master");
  ASSERT_TRUE(n2->SendText(Report("n2", "g", 100)));
  EXPECT_EQ(ReadRole(*n2), "master");
  // Full: re-selection keeps the current masters (equal scores), the newcomer is told it is a slave.
  ASSERT_TRUE(n3->SendText(Report("n3", "g", 100)));
  EXPECT_EQ(ReadRole(*n3), "slave");
  EXPECT_EQ(redis.CliList({"ZRANGE", "rank:g:p2", "0", "-1"}).size(), 3u);

  // A master leaves: its place goes to the next node that reports.
  n1.reset();
  ASSERT_TRUE(WaitFor(
      [&] {
        return redis.Cli({"GET", "master:g:p2"}).find(',') == std::string::npos;
      },
      10s))
      << redis.Cli({"GET", "master:g:p2"});
  ASSERT_TRUE(n3->SendText(Report("n3", "g", 100)));
  EXPECT_EQ(ReadRole(*n3), "master");

  // A much better node preempts through re-selection once the group's update lock period has passed.
  std::this_thread::sleep_for(6s);
  ASSERT_TRUE(n4->SendText(Report("n4", "g", 2000)));
  EXPECT_EQ(ReadRole(*n4), "master");
  EXPECT_EQ(ReadRole(*n3), "slave");  // the weakest current master (n2 came first and keeps its place)
  ASSERT_TRUE(n2->SendText(Report("n2", "g", 100)));
  EXPECT_EQ(ReadRole(*n2), "master");
  EXPECT_EQ(svc.CountStdout("88888888 Connect node, id=n4, gid=g\n"), 1u);
}

// Error entries other than the node-address lookup's, which a host without a non-loopback address logs
// on every report.
size_t UnexpectedErrors(const std::string& out) {
  size_t n = 0;
  for (size_t start = 0; start < out.size();) {
    size_t end = std::min(out.find('\n', start), out.size());
    std::string_view line(out.data() + start, end - start);
    if (line.find("\tERROR\t") != line.npos && line.find("[GetNodeIp]") == line.npos) ++n;
    start = end + 1;
  }
  return n;
}

std::string FdOf(const std::string& message) {
  auto at = message.find(R"("Fd":")");
  if (at == std::string::npos) return "";
  at += 6;
  return message.substr(at, message.find('"', at) - at);
}

// A service on the backend and one node that has reported once, with its connection's Fd as the answer
// named it ("" without an answer): for tests that announce to that connection themselves.
struct OneNode {
  explicit OneNode(RedisBackend& redis)
      : svc({.files = {{"server-dev.yaml", ServerYaml(redis.entry())}}}), n(Dial()) {
    if (!n || !n->SendText(Report("n", "g", 100))) return;
    auto first = n->ReadText(3s);
    if (first) fd = FdOf(*first);
  }
  Service svc;
  std::unique_ptr<WsClient> n;
  std::string fd;
};

TEST_P(ElectionOnRedis, BadAnnouncementEntriesAreLeftOutAndTheRelayGoesOn) {
  RedisBackend& redis = Redis();
  OneNode one(redis);
  ASSERT_NE(one.fd, "");
  auto& [svc, n, fd] = one;
  ASSERT_TRUE(WaitFor([&] { return svc.CountStdout("receive msg") >= 1; }, 5s));
  const size_t errors_before = UnexpectedErrors(svc.Stdout());

  const std::string payloads[] = {
      "[]",
      "not json",
      "{}",
      R"({"Fd":"x"})",
      R"([{"Fd":5,"Level":"x"}])",
      R"([{"Fd":")" + fd + R"(","Level":1},{"Fd":7}])",
  };
  for (const auto& p : payloads) EXPECT_EQ(redis.Cli({"PUBLISH", "kiv-master", p}), "1") << p;
  // Only the last payload's first entry names a connection: exactly one message arrives.
  EXPECT_EQ(ReadRole(*n), "master");
  EXPECT_EQ(ReadRole(*n, 1s), "");
  ASSERT_TRUE(WaitFor([&] { return svc.CountStdout("receive msg") >= 1 + std::size(payloads); }, 5s));

  // The relay is still there.
  redis.Cli({"PUBLISH", "kiv-master", R"([{"Fd":")" + fd + R"(","Level":2}])"});
  EXPECT_EQ(ReadRole(*n), "slave");
  EXPECT_EQ(UnexpectedErrors(svc.Stdout()), errors_before) << svc.Stdout();
  EXPECT_EQ(svc.CountStdout("write msg error"), 0u) << svc.Stdout();
}

// A burst of announcements that reaches the service in one read, more than the relay takes at once:
// every entry is delivered once and in the order published.
TEST_P(ElectionOnRedis, ABurstOfAnnouncementsIsDeliveredWholeAndInOrder) {
  RedisBackend& redis = Redis();
  OneNode one(redis);
  ASSERT_NE(one.fd, "");
  auto& [svc, n, fd] = one;

  // One script publishes them all, so the server writes them to the subscriber together.
  constexpr int kBurst = 300;
  EXPECT_EQ(redis.Cli({"EVAL",
                       "for i = 1, tonumber(ARGV[1]) do redis.call('PUBLISH', 'kiv-master', "
                       "'[{\"Fd\":\"' .. ARGV[2] .. '\",\"Level\":' .. (i % 2 + 1) .. '}]') end return 1",
                       "0", std::to_string(kBurst), fd}),
            "1");
  for (int i = 1; i <= kBurst; ++i) {
    ASSERT_EQ(ReadRole(*n), i % 2 + 1 == 1 ? "master" : "slave") << "announcement " << i;
  }
  EXPECT_EQ(ReadRole(*n, 1s), "");
  EXPECT_TRUE(WaitFor([&] { return svc.CountStdout("receive msg") >= 1 + kBurst; }, 5s));
  EXPECT_EQ(svc.CountStdout("write msg error"), 0u) << svc.Stdout();
}

}  // namespace
}  // namespace kiv::test
