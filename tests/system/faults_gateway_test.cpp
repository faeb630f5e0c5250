// A node that stops reading while it keeps reporting: the service lets it go within seconds, keeps no
// kernel memory for it afterwards, and the other nodes hardly notice.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <atomic>
#include <ctime>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "fixtures/bench_run.h"
#include "fixtures/io.h"
#include "fixtures/redis_server.h"
#include "fixtures/service.h"
#include "fixtures/ws_client.h"

namespace kiv::test {
namespace {

using namespace std::chrono_literals;

// Sockets of local port 8000 in FIN-WAIT-1 that still hold data for their peer.
int FinWaitWithQueuedData() {
  int n = 0;
  for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string slot, local, remote, state, queues;
      f >> slot >> local >> remote >> state >> queues;
      bool port = std::stoul(local.substr(local.rfind(':') + 1), nullptr, 16) == 8000;
      bool queued = std::stoul(queues.substr(0, queues.find(':')), nullptr, 16) > 0;
      if (port && state == "04" && queued) ++n;
    }
  }
  return n;
}

// The service's departure entries, for a failure message.
std::string Departures(const std::string& out) {
  std::string lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (line.find("read client error") != std::string::npos) lines += line + "\n";
  }
  return lines;
}

double P99Ms(const boost::json::object& r) {
  auto* h = r.if_contains("latency");
  if (h == nullptr || !h->is_object()) return -1;
  return double(U(h->as_object(), "p99_us")) / 1000.0;
}

std::vector<std::string> Fleet() {
  return {"report", "--mode",   "local", "--quota",    "1000", "--conns", "200", "--groups",
          "20",     "--period", "0.5",   "--duration", "10",   "--drain", "2"};
}

TEST(FaultsSlow, ANodeThatStopsReadingIsLetGoQuicklyAndCostsTheOthersLittle) {
  RedisServer redis(RedisServer::Options().Deferred());
  // Local mode with room for everyone: every report is answered on its own connection.
  Service svc({.files = {{"server-dev.yaml", ServerYaml(redis.host(), 1, 1000)}}});
  ASSERT_NE(WsClient::Connect({}, 20s), nullptr);

  auto baseline = RunBench(Fleet());
  ASSERT_FALSE(baseline.empty());

  // 800 answers a second to a node that reads nothing after its upgrade.
  // Its kernel keeps what it receives in a fixed 64 KiB: a kernel that grows its buffer for a reader that
  // reads nothing (as this one does, up to tcp_rmem's 32 MiB) would hide the service's own bounds.
  WsClient::Options bounded;
  bounded.receive_buffer = 64 * 1024;
  auto slow = WsClient::Connect(bounded, 10s);
  ASSERT_NE(slow, nullptr);
  const std::string report = R"({"key":"report","value":{"Id":"slow","Gid":"slow-g","Pn":1,"StartAt":)" +
                             std::to_string(int64_t(std::time(nullptr)) - 100) + R"(,"NodeType":16}})";
  auto last_read = std::chrono::steady_clock::now();
  auto ended = std::async(std::launch::async, [&] {
    auto next = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - last_read < 40s) {
      if (!slow->SendText(report)) return std::chrono::steady_clock::now() - last_read;
      next += 1250us;
      std::this_thread::sleep_until(next);
    }
    return std::chrono::steady_clock::now() - last_read;
  });
  auto loaded = RunBench(Fleet());
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(ended.get());

  EXPECT_LT(took, 15s) << took.count() << " ms until the service let the node go\n"
                       << Departures(svc.Stdout());
  ASSERT_FALSE(loaded.empty());
  EXPECT_EQ(U(loaded, "error_total"), 0u) << boost::json::serialize(loaded);
  // Within twice the undisturbed figure; a few milliseconds of slack, since on a shared 2-core box a
  // sub-millisecond p99 doubles from scheduling alone.
  double base = P99Ms(baseline), with = P99Ms(loaded);
  EXPECT_LE(with, std::max(2 * base, base + 5.0)) << "p99 " << base << " ms undisturbed, " << with << " ms";
  EXPECT_TRUE(WaitFor([] { return FinWaitWithQueuedData() == 0; }, 3s)) << FinWaitWithQueuedData();
  EXPECT_FALSE(svc.Wait(100ms).has_value());
}

}  // namespace
}  // namespace kiv::test
