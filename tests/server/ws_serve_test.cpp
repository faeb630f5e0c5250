// Serve as main runs it: the listener on ":port" for IPv4 and IPv6, and the failure it returns.
#include <boost/asio/detached.hpp>

#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "server/ws_harness.h"

namespace kiv::test {
namespace {

// Checks the listener's outcomes through error text, futures and real sockets. Two tests spawn a
// further Serve on the shared IoContext and watch its future, which stays pending while it serves
// and yields the error once it fails. The others call Listen directly or reach the fixture's own
// port_ over IPv6.
class ServeTest : public GatewayTest {};

TEST_F(ServeTest, PortInUseIsReturnedAtOnce) {
  // The fixture's own listener holds port_.
  auto result = boost::asio::co_spawn(IoContext(), server::Serve(port_), boost::asio::use_future);
  ASSERT_EQ(result.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(result.get().Text(), "listen tcp :" + std::to_string(port_) + ": bind: Address already in use");
}

TEST_F(ServeTest, InvalidPort) {
  server::Listener l(IoContext());
  // 70000 is above 65535; cut to 16 bits it would become 4464, a valid port.
  EXPECT_EQ(l.Listen(70000).Text(), "listen tcp :70000: address 70000: invalid port");
}

TEST_F(ServeTest, ServesUntilItFails) {
  uint16_t port = FreeLoopbackPort();
  auto result = boost::asio::co_spawn(IoContext(), server::Serve(port), boost::asio::use_future);
  std::unique_ptr<RawClient> c;
  // Serve may not be listening yet when co_spawn returns, so the upgrade is retried until it
  // succeeds.
  WaitFor([&] { return (c = RawClient::Upgraded(port)) != nullptr; });
  ASSERT_TRUE(c);
  EXPECT_EQ(result.wait_for(0s), std::future_status::timeout);
  ASSERT_TRUE(c->Send(CloseWith(1000, "")));
  EXPECT_TRUE(c->WaitClosed());
}

// Close comes from the test's thread while connections pour in and the loop threads take them in batches:
// each time the accept loop ends without an error, and the listener can be let go at once.
TEST_F(ServeTest, ClosesWhileConnectionsPourIn) {
  for (int round = 0; round < 5; ++round) {
    auto l = std::make_unique<server::Listener>(IoContext());
    ASSERT_TRUE(l->Listen(0).Ok());
    const uint16_t port = l->Port();
    auto accepting = boost::asio::co_spawn(IoContext(), l->Accept(), boost::asio::use_future);
    {
      ConnectionStorm storm(port);
      EXPECT_TRUE(WaitFor([&] { return storm.opened() >= 100; }));
      l->Close();
      ASSERT_EQ(accepting.wait_for(20s), std::future_status::ready) << "round " << round;
      EXPECT_TRUE(accepting.get().Ok()) << "round " << round;
    }
    l.reset();
  }
}

// Close's callback runs once the listener serves no more, so every connection it served is tracked by then
// and a drain that starts there misses none, even while connections pour in and are taken in batches.
TEST_F(ServeTest, CloseCallbackComesAfterTheLastConnectionServed) {
  for (int round = 0; round < 5; ++round) {
    auto l = std::make_unique<server::Listener>(IoContext());
    ASSERT_TRUE(l->Listen(0).Ok());
    const uint16_t port = l->Port();
    auto accepting = boost::asio::co_spawn(IoContext(), l->Accept(), boost::asio::use_future);
    // Held open, so that a connection served late is still tracked when it is looked for.
    std::mutex mu;
    std::vector<std::unique_ptr<RawClient>> held;
    std::vector<std::thread> openers;
    for (int t = 0; t < 2; ++t) {
      openers.emplace_back([&] {
        for (int i = 0; i < 600; ++i) {
          auto c = RawClient::Open(port);
          if (!c) break;  // the listener is closed
          std::lock_guard lock(mu);
          held.push_back(std::move(c));
        }
      });
    }
    EXPECT_TRUE(WaitFor([&] {
      std::lock_guard lock(mu);
      return held.size() >= 200;
    }));
    std::promise<std::vector<std::shared_ptr<server::WsConn>>> at_close;
    l->Close([&] { at_close.set_value(server::DeadlineSweeper::Instance().Snapshot()); });
    auto closed = at_close.get_future();
    ASSERT_EQ(closed.wait_for(20s), std::future_status::ready) << "round " << round;
    ASSERT_EQ(accepting.wait_for(20s), std::future_status::ready) << "round " << round;
    for (auto& t : openers) t.join();
    std::set<server::WsConn*> tracked;
    for (const auto& c : closed.get()) tracked.insert(c.get());
    for (const auto& c : server::DeadlineSweeper::Instance().Snapshot()) {
      EXPECT_EQ(tracked.count(c.get()), 1u) << "round " << round << ": served after the callback";
    }
    held.clear();
    l.reset();
  }
}

TEST_F(ServeTest, ListensOnIpv6Too) {
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) GTEST_SKIP() << "no IPv6";
  sockaddr_in6 dst{};
  dst.sin6_family = AF_INET6;
  dst.sin6_port = htons(port_);
  dst.sin6_addr = in6addr_loopback;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
    ::close(fd);
    GTEST_SKIP() << "no IPv6 loopback";
  }
  std::string req = UpgradeRequest();
  ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), ssize_t(req.size()));
  std::string got;
  char buf[512];
  // TCP may split the answer, so reads accumulate; a 10 s silence, error or EOF leaves got short
  // and fails the comparison.
  while (got.size() < kUpgraded.size()) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, size_t(n));
  }
  ::close(fd);
  EXPECT_EQ(got, kUpgraded);
}

}  // namespace
}  // namespace kiv::test
