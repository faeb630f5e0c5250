// Connection limits under a burst of 2,000 real connections: at most K open per source address, and a
// rate of new connections for the whole listener. Connections over a limit are closed before their
// request is answered, and counted.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "fixtures/http_get.h"
#include "fixtures/io.h"
#include "fixtures/redis_server.h"
#include "fixtures/service.h"

namespace kiv::test {
namespace {

using namespace std::chrono_literals;

// Connects from source (a loopback address) and asks for an upgrade. The open socket when the answer is
// 101, else -1 (closed, reset, or another answer).
int Upgrade(const std::string& source) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(8000);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const char request[] =
      "GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  std::string answer;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
      ::send(fd, request, sizeof request - 1, MSG_NOSIGNAL) == ssize_t(sizeof request - 1)) {
    char buf[512];
    while (answer.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      answer.append(buf, size_t(n));
    }
  }
  if (answer.rfind("HTTP/1.1 101 ", 0) == 0) return fd;
  ::close(fd);
  return -1;
}

void RaiseDescriptorLimit() {
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);
}

std::string Source(int i) { return "127.0.0." + std::to_string(10 + i); }

// The value of one sample line of the admin endpoint's scrape ("name{labels} value"); -1 when absent.
double Sample(uint16_t admin, const std::string& line_start);

TEST(Limits, PerSourceLimitHoldsUnderABurstAndFreesWithTheConnections) {
  RaiseDescriptorLimit();
  RedisServer redis;
  Service svc({.files = {{"server-dev.yaml", ServerYaml(redis.host())}},
               .env = {{"KIV_MAX_CONNS_PER_SOURCE", "50"}}});
  constexpr int kSources = 20, kPerSource = 100;
  // The service's start, waited for with a connection that is then let go.
  ASSERT_TRUE(WaitFor(
      [] {
        int fd = Upgrade(Source(99));
        if (fd >= 0) ::close(fd);
        return fd >= 0;
      },
      20s));

  std::vector<std::vector<int>> open(kSources);
  // Sources interleaved, as a burst from many nodes arrives.
  for (int round = 0; round < kPerSource; ++round) {
    for (int s = 0; s < kSources; ++s) {
      if (int fd = Upgrade(Source(s)); fd >= 0) open[size_t(s)].push_back(fd);
    }
  }
  for (int s = 0; s < kSources; ++s) EXPECT_EQ(open[size_t(s)].size(), 50u) << Source(s);

  // Ten connections of the first source end: ten more from it are taken, and no more than that.
  for (int i = 0; i < 10; ++i) {
    ::close(open[0].back());
    open[0].pop_back();
  }
  int again = 0;
  ASSERT_TRUE(WaitFor(
      [&] {
        if (int fd = Upgrade(Source(0)); fd >= 0) {
          open[0].push_back(fd);
          ++again;
        }
        return again == 10;
      },
      10s));
  EXPECT_EQ(Upgrade(Source(0)), -1);
  EXPECT_NE(svc.Stdout().find("connection turned away"), std::string::npos);
  EXPECT_NE(svc.Stdout().find("per_source_limit"), std::string::npos);
  for (auto& fds : open) {
    for (int fd : fds) ::close(fd);
  }
  EXPECT_FALSE(svc.Wait(100ms).has_value());
}

TEST(Limits, AcceptRateBoundsNewConnectionsOfABurst) {
  RaiseDescriptorLimit();
  RedisServer redis;
  const uint16_t admin = FreeLoopbackPort();
  Service svc(
      {.files = {{"server-dev.yaml", ServerYaml(redis.host())}},
       .env = {{"KIV_ACCEPT_RATE", "200"}, {"KIV_ADMIN_ADDR", "127.0.0.1:" + std::to_string(admin)}}});
  ASSERT_TRUE(WaitFor(
      [] {
        int fd = Upgrade(Source(99));
        if (fd >= 0) ::close(fd);
        return fd >= 0;
      },
      20s));
  // A second's worth of tokens back before the burst.
  std::this_thread::sleep_for(1100ms);

  constexpr int kThreads = 4, kEach = 500;
  std::mutex mu;
  std::vector<int> open;
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        if (int fd = Upgrade(Source(t * 10 + i % 10)); fd >= 0) {
          std::lock_guard lock(mu);
          open.push_back(fd);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double admitted = double(open.size());
  // The burst (200), then 200 a second for as long as the burst lasted; a little slack for the moments
  // between the last accept and the clock read here.
  EXPECT_GE(admitted, 200);
  EXPECT_LE(admitted, 200 + 200 * took + 20) << took << " s";
  EXPECT_LT(admitted, kThreads * kEach);
  EXPECT_EQ(Sample(admin, "kiv_connections_turned_away_total{limit=\"accept_rate\"}"),
            kThreads * kEach - admitted);
  EXPECT_EQ(Sample(admin, "kiv_connections_turned_away_total{limit=\"per_source_limit\"}"), 0);
  for (int fd : open) ::close(fd);
}

double Sample(uint16_t admin, const std::string& line_start) {
  std::istringstream in(HttpGet(admin, "/metrics").body);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(line_start + " ", 0) == 0) return std::stod(line.substr(line_start.size() + 1));
  }
  return -1;
}

}  // namespace
}  // namespace kiv::test
