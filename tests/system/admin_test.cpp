// The operator's side of a running instance: the admin endpoint's metrics (read with the reference
// Prometheus parser) and health checks, and the graceful drain on SIGTERM.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "fixtures/bench_run.h"
#include "fixtures/http_get.h"
#include "fixtures/io.h"
#include "fixtures/redis_server.h"
#include "fixtures/service.h"
#include "fixtures/ws_client.h"

namespace kiv::test {
namespace {

using namespace std::chrono_literals;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The samples of a scrape as the reference parser reads them: sample name -> [[labels, value], ...].
// Fails the test (empty object) when the text does not parse or a histogram is malformed.
boost::json::object ParseScrape(const std::string& text) {
  auto dir = std::filesystem::temp_directory_path() / ("kiv-scrape-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto in = dir / "scrape.txt", out = dir / "parsed.json", err = dir / "err.txt";
  {
    std::FILE* f = std::fopen(in.c_str(), "w");
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
  // The distribution's interpreter, where python3-prometheus-client is installed.
  std::string cmd = "/usr/bin/python3 " + std::string(KIV_SOURCE_DIR) + "/tests/system/prom_parse.py < " +
                    in.string() + " > " + out.string() + " 2> " + err.string();
  int rc = std::system(cmd.c_str());
  std::string parsed = ReadFile(out.string()), fault = ReadFile(err.string());
  std::filesystem::remove_all(dir);
  EXPECT_EQ(rc, 0) << fault << "\n" << text.substr(0, 2000);
  if (rc != 0) return {};
  return boost::json::parse(parsed).as_object();
}

// The value of the sample with exactly these labels among those given (the others may be anything);
// -1 when there is none.
double Value(const boost::json::object& samples, const std::string& name,
             const std::map<std::string, std::string>& labels = {}) {
  auto* list = samples.if_contains(name);
  if (list == nullptr) return -1;
  for (const auto& s : list->as_array()) {
    const auto& l = s.as_array()[0].as_object();
    bool match = std::all_of(labels.begin(), labels.end(), [&](const auto& kv) {
      auto* v = l.if_contains(kv.first);
      return v && v->as_string() == kv.second;
    });
    if (match) return s.as_array()[1].to_number<double>();
  }
  return -1;
}

double Sum(const boost::json::object& samples, const std::string& name) {
  double total = 0;
  if (auto* list = samples.if_contains(name)) {
    for (const auto& s : list->as_array()) total += s.as_array()[1].to_number<double>();
  }
  return total;
}

std::string Report(const std::string& id, const std::string& gid) {
  return R"({"key":"report","value":{"Id":")" + id + R"(","Gid":")" + gid + R"(","Pn":3,"StartAt":)" +
         std::to_string(int64_t(std::time(nullptr)) - 100) + R"(,"NodeType":16}})";
}

TEST(Admin, MetricsFollowAKnownLoadAndParse) {
  RedisServer redis;
  const uint16_t admin = FreeLoopbackPort();
  Service svc({.files = {{"server-dev.yaml", ServerYaml(redis.host())}},
               .env = {{"KIV_ADMIN_ADDR", "127.0.0.1:" + std::to_string(admin)}}});
  ASSERT_TRUE(WaitFor([&] { return HttpGet(admin, "/readyz").status == 200; }, 20s))
      << HttpGet(admin, "/readyz").body << svc.Stderr();

  // Two refused upgrades of known kinds beside the fleet: a wrong method and a wrong version.
  for (const char* request :
       {"POST / HTTP/1.1\r\nHost: x\r\n\r\n",
        "GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 8\r\n\r\n"}) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(8000);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    (void)!::write(fd, request, std::strlen(request));
    char buf[512];
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    EXPECT_GT(::read(fd, buf, sizeof buf), 0);
    ::close(fd);
  }

  // One report refused for its identifier, on a connection that then goes away.
  {
    auto c = WsClient::Connect({}, 10s);
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(c->SendText(Report(std::string(300, 'x'), "g-long")));
    EXPECT_EQ(ReadRole(*c, 1s), "");
  }

  auto run = RunBench(
      {"report", "--conns", "60", "--groups", "6", "--period", "0.5", "--duration", "4", "--drain", "1"});
  ASSERT_FALSE(run.empty());
  const double sent = double(U(run, "reports_sent")), upgrades = double(U(run, "connect_upgrades"));
  ASSERT_GT(sent, 0);

  // Departures finish after the fleet has gone (each reads and deletes its record before its close event
  // is queued): scrape until every close event has run.
  boost::json::object m;
  WaitFor(
      [&] {
        m = ParseScrape(HttpGet(admin, "/metrics").body);
        double closes = 0;
        for (const char* outcome : {"done", "lock_busy", "failed"}) {
          closes += Value(m, "kiv_election_events_total", {{"type", "close"}, {"outcome", outcome}});
        }
        return !m.empty() && Sum(m, "kiv_connection_ends_total") >= upgrades + 1 && closes >= upgrades &&
               Value(m, "kiv_election_pending_events") == 0;
      },
      15s);
  ASSERT_FALSE(m.empty());
  EXPECT_EQ(Value(m, "kiv_messages_received_total", {{"kind", "report"}}), sent + 1);
  EXPECT_EQ(Value(m, "kiv_reports_refused_total", {{"reason", "identifier_too_long"}}), 1);
  EXPECT_EQ(Value(m, "kiv_reports_refused_total", {{"reason", "empty_identifier"}}), 0);
  EXPECT_EQ(Value(m, "kiv_messages_received_total", {{"kind", "binary"}}), 0);
  EXPECT_EQ(Value(m, "kiv_upgrades_total", {{"outcome", "101"}}), upgrades + 1);
  EXPECT_EQ(Value(m, "kiv_upgrades_total", {{"outcome", "405"}}), 1);
  EXPECT_EQ(Value(m, "kiv_upgrades_total", {{"outcome", "426"}}), 1);
  // Every connection of the fleet ended, each for one cause, and none is open.
  EXPECT_EQ(Sum(m, "kiv_connection_ends_total"), upgrades + 1);
  EXPECT_EQ(Value(m, "kiv_connection_ends_total", {{"cause", "read_deadline"}}), 0);
  EXPECT_EQ(Value(m, "kiv_connection_ends_total", {{"cause", "protocol_error"}}), 0);
  EXPECT_EQ(Value(m, "kiv_connections_open"), 0);
  // Each report is one connect event, and each departure one close event.
  EXPECT_EQ(Value(m, "kiv_election_events_total", {{"type", "connect"}, {"outcome", "done"}}) +
                Value(m, "kiv_election_events_total", {{"type", "connect"}, {"outcome", "lock_busy"}}),
            sent);
  EXPECT_EQ(Value(m, "kiv_election_events_total", {{"type", "close"}, {"outcome", "done"}}), upgrades);
  EXPECT_GT(Value(m, "kiv_announcements_published_total", {{"outcome", "ok"}}), 0);
  EXPECT_EQ(Value(m, "kiv_announcements_received_total"),
            Value(m, "kiv_announcements_published_total", {{"outcome", "ok"}}));
  EXPECT_GT(Value(m, "kiv_announcement_entries_total", {{"result", "delivered"}}), 0);
  // Four commands at least per report (record, rank, master list, publish), all answered.
  EXPECT_GE(Value(m, "kiv_redis_commands_total", {{"command", "SET"}, {"outcome", "ok"}}), sent);
  EXPECT_EQ(Value(m, "kiv_redis_commands_total", {{"command", "GET"}, {"outcome", "failed"}}), 0);
  EXPECT_GE(Value(m, "kiv_redis_command_duration_seconds_count"), 4 * sent);
  EXPECT_EQ(Value(m, "kiv_redis_up"), 1);
  EXPECT_EQ(Value(m, "kiv_redis_subscription_up"), 1);
  EXPECT_EQ(Value(m, "kiv_listener_up"), 1);
  EXPECT_GE(Value(m, "kiv_loop_threads"), 1);
  EXPECT_GT(Value(m, "process_resident_memory_bytes"), 1e6);
  EXPECT_GT(Value(m, "process_open_fds"), 3);
  EXPECT_GT(Value(m, "process_start_time_seconds"), double(std::time(nullptr)) - 600);
  // No series carries a node's identifiers.
  for (const auto& [name, list] : m) {
    for (const auto& s : list.as_array()) {
      for (const auto& [label, v] : s.as_array()[0].as_object()) {
        EXPECT_TRUE(label != "gid" && label != "id" && label != "fd") << name << " " << label;
      }
    }
  }

  // What is not a page of the endpoint.
  EXPECT_EQ(HttpGet(admin, "/nothing").status, 404);
  EXPECT_EQ(HttpGet(admin, "/healthz").status, 200);
}

TEST(Admin, ReadinessFollowsRedis) {
  RedisServer redis;
  const uint16_t admin = FreeLoopbackPort();
  Service svc({.files = {{"server-dev.yaml", ServerYaml(redis.host())}},
               .env = {{"KIV_ADMIN_ADDR", "127.0.0.1:" + std::to_string(admin)}}});
  ASSERT_TRUE(WaitFor([&] { return HttpGet(admin, "/readyz").status == 200; }, 20s))
      << HttpGet(admin, "/readyz").body;

  redis.Stop();
  HttpAnswer down;
  // The subscription notices at once; the PING probe's window is 5 s: allow it and a loaded machine's slack.
  ASSERT_TRUE(WaitFor(
      [&] {
        down = HttpGet(admin, "/readyz");
        return down.status == 503 && down.body.find(R"("redis")") != std::string::npos;
      },
      12s))
      << down.status << " " << down.body;
  EXPECT_NE(down.body.find(R"("subscription")"), std::string::npos) << down.body;
  EXPECT_EQ(down.body.find(R"("listener")"), std::string::npos) << down.body;
  EXPECT_EQ(HttpGet(admin, "/healthz").status, 200);

  redis.Start();
  EXPECT_TRUE(WaitFor([&] { return HttpGet(admin, "/readyz").status == 200; }, 12s))
      << HttpGet(admin, "/readyz").body;
  EXPECT_FALSE(svc.Wait(100ms).has_value());
}

TEST(Admin, LocalModeIsReadyWithoutRedis) {
  RedisServer redis(RedisServer::Options().Deferred());  // never started
  const uint16_t admin = FreeLoopbackPort();
  Service svc({.files = {{"server-dev.yaml", ServerYaml(redis.host(), 1)}},
               .env = {{"KIV_ADMIN_ADDR", "127.0.0.1:" + std::to_string(admin)}}});
  EXPECT_TRUE(WaitFor([&] { return HttpGet(admin, "/readyz").status == 200; }, 20s))
      << HttpGet(admin, "/readyz").body;
  auto m = ParseScrape(HttpGet(admin, "/metrics").body);
  EXPECT_EQ(Value(m, "kiv_redis_up"), 0);
}

TEST(Admin, StartUpRefusesABadAdminAddressOrDrainSetting) {
  struct Case {
    const char* name;
    const char* value;
    const char* says;
  };
  const Case cases[] = {
      {"KIV_ADMIN_ADDR", "127.0.0.1", "no port"},      {"KIV_ADMIN_ADDR", "127.0.0.1:8000", "port 8000"},
      {"KIV_ADMIN_ADDR", "localhost:9100", "numeric"}, {"KIV_DRAIN_SECONDS", "0", "from 1 to 3600"},
      {"KIV_DRAIN_SECONDS", "3s", "from 1 to 3600"},
  };
  RedisServer redis;
  for (const auto& c : cases) {
    Service svc({.files = {{"server-dev.yaml", ServerYaml(redis.host())}}, .env = {{c.name, c.value}}});
    EXPECT_EQ(svc.Wait(20s), 1) << c.name << "=" << c.value;
    EXPECT_NE(svc.Stderr().find(c.says), std::string::npos) << svc.Stderr();
  }
}

// 300 nodes in 30 groups, all masters; each group's list also names a node of another instance, which
// stays. On SIGTERM with a 3 s drain every node gets close code 1001, spread over the 3 s, the departures
// take the drained nodes out of the master lists, and the process exits 0.
TEST(Drain, EndsEveryConnectionWithGoingAwaySpreadOverTheDrainTime) {
  RedisServer redis;
  Service svc(
      {.files = {{"server-dev.yaml", ServerYaml(redis.host())}}, .env = {{"KIV_DRAIN_SECONDS", "3"}}});
  constexpr int kNodes = 300, kGroups = 30;
  std::vector<std::unique_ptr<WsClient>> nodes;
  for (int i = 0; i < kNodes; ++i) {
    auto c = WsClient::Connect({}, 20s);
    ASSERT_NE(c, nullptr) << i;
    ASSERT_TRUE(c->SendText(Report("n" + std::to_string(i), "g" + std::to_string(i % kGroups))));
    nodes.push_back(std::move(c));
  }
  for (int i = 0; i < kNodes; ++i) ASSERT_EQ(ReadRole(*nodes[size_t(i)], 10s), "master") << i;

  // A node of another instance joins every list.
  const std::string foreign = "192.0.2.1:8000:7";
  std::vector<std::string> lists;
  ASSERT_TRUE(WaitFor([&] { return (lists = redis.CliList({"KEYS", "master:*"})).size() == kGroups; }));
  for (const auto& key : lists) {
    auto list = boost::json::parse(redis.Cli({"GET", key})).as_array();
    EXPECT_EQ(list.size(), size_t(kNodes / kGroups)) << key;
    list.emplace_back(foreign);
    redis.Cli({"SET", key, boost::json::serialize(list)});
  }

  ::kill(svc.pid(), SIGTERM);
  const auto signalled = std::chrono::steady_clock::now();
  std::vector<double> at(kNodes, -1);  // seconds after the signal when the close frame came
  std::vector<pollfd> fds(kNodes);
  for (int i = 0; i < kNodes; ++i) fds[size_t(i)] = {nodes[size_t(i)]->fd(), POLLIN, 0};
  int closed = 0, wrong = 0;
  while (closed + wrong < kNodes && std::chrono::steady_clock::now() - signalled < 12s) {
    if (::poll(fds.data(), fds.size(), 100) <= 0) continue;
    for (int i = 0; i < kNodes; ++i) {
      auto& p = fds[size_t(i)];
      if (p.fd < 0 || (p.revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      auto frame = nodes[size_t(i)]->ReadFrame(1s);
      p.fd = -1;
      if (frame && frame->opcode == 0x8 && frame->payload.size() >= 2 &&
          (uint8_t(frame->payload[0]) << 8 | uint8_t(frame->payload[1])) == 1001) {
        at[size_t(i)] = std::chrono::duration<double>(std::chrono::steady_clock::now() - signalled).count();
        ++closed;
        // Answer as a well-behaved client does; the service then ends the connection.
        nodes[size_t(i)]->SendFrame(0x8, frame->payload.substr(0, 2));
      } else {
        ++wrong;
      }
    }
  }
  EXPECT_EQ(closed, kNodes) << wrong << " connections ended otherwise";
  auto exit = svc.Wait(15s);
  EXPECT_EQ(exit, 0) << svc.Stderr();

  // Spread evenly: each second of the three sees about a third of the nodes.
  std::array<int, 4> per_second{};
  for (double t : at) {
    if (t >= 0) ++per_second[size_t(std::min(3.0, t))];
  }
  for (int s = 0; s < 3; ++s) EXPECT_GE(per_second[size_t(s)], kNodes / 5) << "second " << s;
  EXPECT_LE(per_second[3], kNodes / 10);
  double last = *std::max_element(at.begin(), at.end());
  EXPECT_GT(last, 2.0);
  EXPECT_LT(last, 4.5);

  // Only the other instance's node is left in every list, and no drained node has a record.
  for (const auto& key : lists) EXPECT_EQ(redis.Cli({"GET", key}), "[\"" + foreign + "\"]") << key;
  EXPECT_TRUE(redis.CliList({"KEYS", "info:*"}).empty());
}

}  // namespace
}  // namespace kiv::test
