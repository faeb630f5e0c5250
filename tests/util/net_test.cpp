// The node address: the first non-loopback IPv4 address, on made-up lists and on real interfaces of a
// private network namespace.
#include "util/net.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/base/stdout.h"

namespace kiv::util {
namespace {

InterfaceAddr V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, int prefix) { return {{a, b, c, d}, prefix}; }

InterfaceAddr V6(std::vector<uint8_t> ip, int prefix) {
  ip.resize(16);
  return {ip, prefix};
}

InterfaceAddr Mapped(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, a, b, c, d}, 128};
}

const InterfaceAddr kLoopback6 = V6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 128);
const InterfaceAddr kLinkLocal6 = V6({0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 64);

TEST(NodeIpTest, FirstQualifyingAddress) {
  struct Case {
    std::vector<InterfaceAddr> addrs;
    std::optional<std::string> ip;
  } cases[] = {
      {{V4(127, 0, 0, 1, 8), V4(172, 17, 0, 1, 16)}, "172.17.0.1"},
      {{V4(10, 1, 2, 3, 8), V4(172, 17, 0, 1, 16)}, "10.1.2.3"},
      {{kLoopback6, kLinkLocal6}, std::nullopt},
      {{}, std::nullopt},
      {{V4(127, 255, 255, 254, 8), V4(127, 0, 0, 2, 8)}, std::nullopt},
      {{V4(128, 0, 0, 1, 8)}, "128.0.0.1"},
      {{kLoopback6, Mapped(10, 9, 8, 7)}, "10.9.8.7"},
      {{Mapped(127, 0, 0, 1), V4(192, 168, 1, 2, 24)}, "192.168.1.2"},
      {{V4(0, 0, 0, 0, 0), V4(9, 9, 9, 9, 32)}, "0.0.0.0"},
  };
  for (const auto& c : cases) EXPECT_EQ(FirstNodeIp(c.addrs), c.ip) << FormatAddrList(c.addrs);
}

TEST(NodeIpTest, AddressListText) {
  EXPECT_EQ(FormatAddrList({}), "[]");
  EXPECT_EQ(FormatAddrList({V4(127, 0, 0, 1, 8), kLoopback6}), "[127.0.0.1/8 ::1/128]");
  EXPECT_EQ(FormatAddrList({kLinkLocal6, V4(10, 0, 0, 1, 24)}), "[fe80::1/64 10.0.0.1/24]");
}

TEST(NodeIpTest, HostAddressMatchesTheInterfaceList) {
  auto addrs = InterfaceAddrs();
  ASSERT_TRUE(addrs.Ok()) << addrs.err.Text();
  EXPECT_EQ(GetNodeIp(), FirstNodeIp(addrs.value).value_or(""));
}

// Standard output of this process while it lives; the service logger writes there.
class StdoutCapture {
 public:
  StdoutCapture() {
    std::fflush(stdout);
    FlushStdout();
    std::snprintf(path_, sizeof path_, "/tmp/kiv-net-test-XXXXXX");
    int fd = mkstemp(path_);
    saved_ = dup(1);
    dup2(fd, 1);
    close(fd);
  }
  ~StdoutCapture() {
    Restore();
    unlink(path_);
  }
  std::string Text() {
    Restore();
    std::ifstream in(path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  void Restore() {
    if (saved_ < 0) return;
    std::fflush(stdout);
    FlushStdout();
    dup2(saved_, 1);
    close(saved_);
    saved_ = -1;
  }
  char path_[64];
  int saved_ = -1;
};

// Runs fn on a thread of its own in a new network namespace set up by the shell commands; false when
// this process may not make one.
template <class Fn>
bool InPrivateNetwork(const std::string& setup, Fn fn) {
  bool ok = false;
  std::thread t([&] {
    if (unshare(CLONE_NEWNET) != 0) return;
    // A child process starts in the namespace of the thread that forks it.
    if (std::system(setup.c_str()) != 0) return;
    ok = true;
    fn();
  });
  t.join();
  return ok;
}

TEST(NodeIpTest, RealInterfacesInAPrivateNetwork) {
  std::string ip;
  if (!InPrivateNetwork("ip link set lo up && ip addr add 172.17.0.1/16 dev lo", [&] { ip = GetNodeIp(); })) {
    GTEST_SKIP() << "no permission to create a network namespace";
  }
  EXPECT_EQ(ip, "172.17.0.1");
}

// A call made a millisecond or more after a change sees it, also on a thread that asked before the change
// (sleep_for waits at least as long as it is told, so the margin holds on any machine).
TEST(NodeIpTest, FollowsAddressChangesBetweenCalls) {
  std::vector<std::string> seen;
  StdoutCapture capture;
  auto change = [](const char* command) {
    bool ok = std::system(command) == 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return ok;
  };
  if (!InPrivateNetwork("ip link set lo up && ip addr add 172.17.0.1/16 dev lo", [&] {
        seen.push_back(GetNodeIp());
        seen.push_back(GetNodeIp());
        if (!change("ip addr del 172.17.0.1/16 dev lo && ip addr add 10.9.0.1/8 dev lo")) return;
        seen.push_back(GetNodeIp());
        if (!change("ip addr del 10.9.0.1/8 dev lo")) return;
        seen.push_back(GetNodeIp());
        if (!change("ip addr add 192.0.2.7/24 dev lo && ip addr add 198.51.100.1/24 dev lo")) return;
        seen.push_back(GetNodeIp());
      })) {
    GTEST_SKIP() << "no permission to create a network namespace";
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"172.17.0.1", "172.17.0.1", "10.9.0.1", "", "192.0.2.7"}));
}

TEST(NodeIpTest, OnlyLoopbackGivesEmptyAddressAndLogsEveryCall) {
  std::string first, second;
  StdoutCapture capture;
  if (!InPrivateNetwork("ip link set lo up", [&] {
        first = GetNodeIp();
        second = GetNodeIp();
      })) {
    GTEST_SKIP() << "no permission to create a network namespace";
  }
  std::string out = capture.Text();
  EXPECT_EQ(first, "");
  EXPECT_EQ(second, "");
  const std::string entry = "[GetNodeIp]get ip empty, addrs:[127.0.0.1/8 ::1/128]";
  size_t at = out.find(entry);
  ASSERT_NE(at, std::string::npos) << out;
  EXPECT_NE(out.find(entry, at + 1), std::string::npos) << out;
  EXPECT_NE(out.find("ERROR"), std::string::npos) << out;
}

TEST(NodeIpTest, NoAddressAtAll) {
  std::string ip = "unset";
  StdoutCapture capture;
  if (!InPrivateNetwork("true", [&] { ip = GetNodeIp(); })) GTEST_SKIP() << "no network namespace";
  EXPECT_EQ(ip, "");
  EXPECT_NE(capture.Text().find("[GetNodeIp]get ip empty, addrs:[]"), std::string::npos);
}

}  // namespace
}  // namespace kiv::util
