// The built service under a fleet's load while its Redis fails: killed and restarted, refusing the
// password, or dropping the subscription. The process stays up and its memory level, its dials back off
// (counted on the dead port), each outage is logged once at each end, and answers come back promptly.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <regex>
#include <thread>

#include "fixtures/hang_up_listener.h"
#include "fixtures/io.h"
#include "fixtures/redis_server.h"
#include "fixtures/service.h"
#include "fixtures/ws_client.h"

namespace kiv::test {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// Most dials a second the service may make to a dead Redis, the pool and the subscription together.
constexpr size_t kMostDialsPerSecond = 20;

std::string BenchPath() { return std::string(KIV_BINARY_DIR) + "/tools/kiv-bench/kiv-bench"; }

// kiv-bench's JSON summary, or an empty object when it printed none.
boost::json::object RunBench(const std::string& args) {
  std::string cmd = BenchPath() + " " + args + " --json --quiet";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return {};
  std::string out;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  pclose(p);
  boost::system::error_code ec;
  auto v = boost::json::parse(out, ec);
  if (ec || !v.is_object()) return {};
  return v.as_object();
}

// 500 nodes in 50 groups, each reporting once a second: 500 reports a second, for `seconds`.
std::future<boost::json::object> StartFleet(int seconds) {
  return std::async(std::launch::async, [seconds] {
    return RunBench("report --mode redis --conns 500 --groups 50 --period 1 --duration " +
                    std::to_string(seconds) + " --drain 2 --answer-timeout 5");
  });
}

uint64_t U(const boost::json::object& o, const char* key) {
  auto* v = o.if_contains(key);
  return v ? v->to_number<uint64_t>() : 0;
}

uint64_t RssKb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6));
  }
  return 0;
}

// Entries of the service's log with this message (development form: between tabs).
size_t Entries(const Service& svc, const std::string& msg) { return svc.CountStdout("\t" + msg + "\t"); }

// The first entry with this message, whole line.
std::string Entry(const Service& svc, const std::string& msg) {
  std::string out = svc.Stdout();
  auto at = out.find("\t" + msg + "\t");
  if (at == std::string::npos) return "";
  auto begin = out.rfind('\n', at);
  begin = begin == std::string::npos ? 0 : begin + 1;
  return out.substr(begin, out.find('\n', at) - begin);
}

// One node of a group of its own, reporting every interval on a thread of its own and noting when
// answers arrive. Between Pause and Resume it sends nothing.
class Probe {
 public:
  explicit Probe(std::chrono::milliseconds interval) : interval_(interval) {
    client_ = WsClient::Connect({}, 15s);
    if (client_) thread_ = std::thread([this] { Run(); });
  }
  ~Probe() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  bool connected() const { return client_ != nullptr; }
  void Pause() { paused_ = true; }
  void Resume() { paused_ = false; }

  // When the first answer after t arrived.
  std::optional<SteadyClock::time_point> FirstAnswerAfter(SteadyClock::time_point t) const {
    std::lock_guard lock(mu_);
    for (auto a : answers_) {
      if (a > t) return a;
    }
    return std::nullopt;
  }
  // Waits up to limit for an answer after t; how long after t it came.
  std::optional<std::chrono::milliseconds> WaitAnswerAfter(SteadyClock::time_point t,
                                                           std::chrono::milliseconds limit) const {
    std::optional<SteadyClock::time_point> a;
    WaitFor([&] { return (a = FirstAnswerAfter(t)).has_value(); }, limit);
    if (!a) return std::nullopt;
    return std::chrono::duration_cast<std::chrono::milliseconds>(*a - t);
  }

 private:
  void Run() {
    auto next = SteadyClock::now();
    while (!stop_) {
      if (!paused_ && SteadyClock::now() >= next) {
        std::string report = R"({"key":"report","value":{"Id":"probe","Gid":"probe-group","Isp":1,"Pn":100,)"
                             R"("StartAt":)" +
                             std::to_string(int64_t(std::time(nullptr)) - 100) +
                             R"(,"SourceGid":"","NodeType":16}})";
        if (!client_->SendText(report)) return;
        next = SteadyClock::now() + interval_;
      }
      if (client_->ReadText(10ms)) {
        std::lock_guard lock(mu_);
        answers_.push_back(SteadyClock::now());
      }
    }
  }

  const std::chrono::milliseconds interval_;
  std::unique_ptr<WsClient> client_;
  std::atomic<bool> stop_{false}, paused_{false};
  mutable std::mutex mu_;
  std::vector<SteadyClock::time_point> answers_;
  std::thread thread_;
};

// Redis goes away for 10 s while 500 nodes report, with a listener of the test's on its port that
// hangs up on every connection (a refused dial leaves no trace to count), then comes back.
TEST(FaultsSlow, RedisKilledAndRestartedUnderLoad) {
  RedisServer redis;
  Service svc({.files = {{"server-dev.yaml", ServerYaml(redis.host())}}});
  Probe probe(100ms);
  ASSERT_TRUE(probe.connected());
  auto fleet = StartFleet(32);
  std::this_thread::sleep_for(6s);
  ASSERT_TRUE(probe.WaitAnswerAfter(SteadyClock::now() - 1s, 10s)) << "the service answers before the fault";
  uint64_t rss_before = RssKb(svc.pid());

  redis.Stop();
  size_t dials = 0, most = 0;
  {
    HangUpListener dead_port(redis.port());
    std::this_thread::sleep_for(10s);
    dials = dead_port.accepts();
    most = dead_port.MostWithin(1s);
  }
  redis.Start();  // returns once it answers PING
  auto back = SteadyClock::now();
  auto resumed = probe.WaitAnswerAfter(back, 20s);

  std::this_thread::sleep_for(6s);  // the fleet's load again, long enough for memory to settle
  uint64_t rss_after = RssKb(svc.pid());
  auto r = fleet.get();

  ASSERT_FALSE(svc.Wait(100ms).has_value()) << "the service must keep running\n" << svc.Stderr();
  EXPECT_LE(most, kMostDialsPerSecond) << dials << " dials in 10 s";
  ASSERT_TRUE(resumed.has_value()) << "no answer after Redis came back";
  EXPECT_LE(*resumed, 2000ms) << resumed->count() << " ms";
  EXPECT_GT(U(r, "answered"), 5000u) << boost::json::serialize(r);
  EXPECT_LE(double(rss_after), double(rss_before) * 1.1)
      << rss_before << " kB before, " << rss_after << " kB after";
  EXPECT_GE(double(rss_after), double(rss_before) * 0.9)
      << rss_before << " kB before, " << rss_after << " kB after";

  EXPECT_EQ(Entries(svc, "redis unreachable"), 1u);
  EXPECT_NE(Entry(svc, "redis unreachable").find("\tERROR\t"), std::string::npos);
  EXPECT_EQ(Entries(svc, "redis reachable again"), 1u);
  EXPECT_LE(Entries(svc, "redis still unreachable"), 1u);
  EXPECT_EQ(Entries(svc, "redis subscription lost"), 1u);
  EXPECT_EQ(Entries(svc, "redis subscription restored"), 1u);
}

// A password the server refuses: every dial fails its AUTH. The one Error entry quotes the server's
// refusal (not the password), and the dials stay as rare as for a dead server.
TEST(FaultsSlow, WrongRedisPasswordIsLoggedOnceAndDialsBackOff) {
  const std::string wrong = "not-the-pass-5e1d";
  RedisServer redis(RedisServer::Options().Password("the-pass-c93a"));
  Service svc({.files = {{"server-dev.yaml", "redis:\n  - name: cluster1\n    host: " + redis.host() +
                                                 "\n    password: " + wrong + "\n    poolSize: 4\n"}}});
  ASSERT_NE(WsClient::Connect({}, 20s), nullptr);
  // The server counts every connection it accepts, the fixture's own (one per INFO) included.
  auto connections = [&] {
    std::smatch m;
    auto info = redis.Cli({"INFO", "stats"});
    EXPECT_TRUE(std::regex_search(info, m, std::regex("total_connections_received:([0-9]+)")));
    return std::stoull(m[1]);
  };
  auto before = connections();
  auto started = SteadyClock::now();
  auto r = StartFleet(10).get();
  double secs = std::chrono::duration<double>(SteadyClock::now() - started).count();
  auto dials = connections() - before - 1;

  ASSERT_FALSE(svc.Wait(100ms).has_value()) << "the service must keep running\n" << svc.Stderr();
  EXPECT_GT(U(r, "reports_sent"), 4000u) << boost::json::serialize(r);
  EXPECT_EQ(U(r, "answered"), 0u);
  EXPECT_LE(double(dials) / secs, double(kMostDialsPerSecond)) << dials << " dials in " << secs << " s";

  const std::string refusal = "AUTH refused: WRONGPASS invalid username-password pair or user is disabled.";
  EXPECT_EQ(Entries(svc, "redis unreachable"), 1u);
  EXPECT_NE(Entry(svc, "redis unreachable").find(refusal), std::string::npos)
      << Entry(svc, "redis unreachable");
  EXPECT_EQ(Entries(svc, "redis subscription lost"), 1u);
  EXPECT_NE(Entry(svc, "redis subscription lost").find(refusal), std::string::npos)
      << Entry(svc, "redis subscription lost");
  EXPECT_EQ(Entries(svc, "redis reachable again"), 0u);
  EXPECT_EQ(svc.Stdout().find(wrong), std::string::npos) << "the password is in the log";
}

// The subscription's connection is killed under load: logged once lost and once restored, and a node's
// reports sent after the kill are answered again within a second.
TEST(FaultsSlow, SubscriptionKilledUnderLoad) {
  RedisServer redis;
  Service svc({.files = {{"server-dev.yaml", ServerYaml(redis.host())}}});
  Probe probe(50ms);
  ASSERT_TRUE(probe.connected());
  auto fleet = StartFleet(14);
  std::this_thread::sleep_for(5s);
  ASSERT_TRUE(probe.WaitAnswerAfter(SteadyClock::now() - 1s, 10s)) << "the service answers before the fault";
  // No report of the probe in flight: whatever answer comes after the kill is for a report sent after it.
  probe.Pause();
  std::this_thread::sleep_for(500ms);

  auto killed = SteadyClock::now();
  ASSERT_EQ(redis.KillClients("pubsub"), 1);
  probe.Resume();
  auto resumed = probe.WaitAnswerAfter(killed, 20s);
  auto r = fleet.get();

  ASSERT_FALSE(svc.Wait(100ms).has_value()) << "the service must keep running\n" << svc.Stderr();
  ASSERT_TRUE(resumed.has_value()) << "no answer after the subscription was killed";
  EXPECT_LE(*resumed, 1000ms) << resumed->count() << " ms";
  EXPECT_GT(U(r, "answered"), 3000u) << boost::json::serialize(r);
  EXPECT_EQ(Entries(svc, "redis subscription lost"), 1u);
  EXPECT_NE(Entry(svc, "redis subscription lost").find("connection lost"), std::string::npos)
      << Entry(svc, "redis subscription lost");
  EXPECT_EQ(Entries(svc, "redis subscription restored"), 1u);
  EXPECT_EQ(Entries(svc, "redis unreachable"), 0u);
}

}  // namespace
}  // namespace kiv::test
