// Delivery to connections: frame bytes, connection addresses, many writers at once, and the limits that
// keep one slow client from costing the others.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <sys/ioctl.h>
#include <sys/socket.h>

#include <atomic>
#include <fstream>
#include <map>
#include <sstream>

#include "logic/fd_index.h"
#include "server/writer.h"
#include "server/ws_harness.h"
#include "util/net.h"

namespace kiv::test {
namespace {

class DeliveryTest : public GatewayTest {
 protected:
  // An upgraded client and the descriptor the service registered it under.
  std::pair<std::unique_ptr<RawClient>, int64_t> Connect() {
    std::set<int64_t> before = RegisteredFds();
    auto c = RawClient::Upgraded(port_);
    EXPECT_TRUE(c);
    int64_t fd = -1;
    WaitFor([&] {
      for (int64_t f : RegisteredFds()) {
        if (!before.count(f)) fd = f;
      }
      return fd >= 0;
    });
    EXPECT_GE(fd, 0);
    return {std::move(c), fd};
  }
};

std::string Header(std::initializer_list<int> b) {
  std::string s;
  for (int v : b) s.push_back(char(v));
  return s;
}

// For cases about something other than the outbox bound, which would otherwise meet it by timing alone:
// the bound counts a write's bytes until its completion runs on a loop thread, which can trail the
// client's read of them.
class LargeOutbox : public DeliveryTest {
 protected:
  void Configure(server::GatewayOptions& o) override { o.outbound_limit = 64 << 20; }
};

class FrameBytes : public LargeOutbox {};

TEST_F(FrameBytes, WriteMsgSendsOneTextFrame) {
  auto [c, fd] = Connect();
  ASSERT_TRUE(c);
  struct Case {
    size_t n;
    std::string header;
  } cases[] = {
      {0, Header({0x81, 0x00})},
      {125, Header({0x81, 125})},
      {126, Header({0x81, 126, 0x00, 126})},
      {65535, Header({0x81, 126, 0xFF, 0xFF})},
      {65536, Header({0x81, 127, 0, 0, 0, 0, 0, 1, 0, 0})},
      // Bigger than the socket takes at once: the rest goes out from the outbox, whole and in order.
      {300000, Header({0x81, 127, 0, 0, 0, 0, 0, 0x04, 0x93, 0xE0})},
  };
  for (const auto& k : cases) {
    std::string msg(k.n, char('a' + k.n % 26));
    ASSERT_TRUE(server::WriteMsg(fd, msg).Ok());
    auto bytes = c->ReadExactly(k.header.size() + k.n);
    ASSERT_TRUE(bytes) << k.n;
    EXPECT_EQ(*bytes, k.header + msg) << k.n;
  }
}

TEST_F(DeliveryTest, NoEntryMeansNothingWrittenAndNoError) {
  EXPECT_TRUE(server::WriteMsg(-1, "x").Ok());
  EXPECT_TRUE(server::WriteMsg(1 << 20, "x").Ok());
  EXPECT_TRUE(server::handleWrite(util::GetNodeIp() + ":-3", "x").Ok());
}

TEST_F(DeliveryTest, ConnectionAddresses) {
  auto [c, fd] = Connect();
  ASSERT_TRUE(c);
  const std::string ip = util::GetNodeIp();
  const std::string other = ip == "203.0.113.9" ? "203.0.113.10" : "203.0.113.9";
  EXPECT_EQ(logic::GetFDIndex(fd), ip + ":" + std::to_string(fd));

  struct Case {
    std::string address;
    std::string error;  // empty: no error
    bool delivered;
  } cases[] = {
      {ip, "address error", false},
      {ip + ":" + std::to_string(fd) + ":1", "address error", false},
      {"", "address error", false},
      {other + ":" + std::to_string(fd), "", false},
      {ip + ":x", "strconv.ParseInt: parsing \"x\": invalid syntax", false},
      {ip + ":", "strconv.ParseInt: parsing \"\": invalid syntax", false},
      {ip + ":1_0", "strconv.ParseInt: parsing \"1_0\": invalid syntax", false},
      {ip + ": 7", "strconv.ParseInt: parsing \" 7\": invalid syntax", false},
      {ip + ":9223372036854775808", "strconv.ParseInt: parsing \"9223372036854775808\": value out of range",
       false},
      {ip + ":-3", "", false},
      {ip + ":" + std::to_string(fd), "", true},
      {ip + ":00" + std::to_string(fd), "", true},
      {ip + ":+" + std::to_string(fd), "", true},
  };
  std::vector<std::string> want;
  for (size_t i = 0; i < std::size(cases); ++i) {
    std::string msg = "m" + std::to_string(i);
    Error err = server::handleWrite(cases[i].address, msg);
    EXPECT_EQ(err.Text(), cases[i].error) << cases[i].address;
    EXPECT_EQ(err.Ok(), cases[i].error.empty()) << cases[i].address;
    if (cases[i].delivered) want.push_back(msg);
  }
  ASSERT_TRUE(server::WriteMsg(fd, "end").Ok());
  want.push_back("end");
  for (const auto& w : want) {
    auto f = c->ReadFrame();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->payload, w);
  }
}

class ManyWriters : public LargeOutbox {};

// Threads and tasks write to one connection while its client sends pings and reads late: every frame
// arrives whole, each writer's frames in its order, every ping answered.
TEST_F(ManyWriters, FramesNeverInterleave) {
  auto [c, fd] = Connect();
  ASSERT_TRUE(c);
  constexpr int kThreads = 4, kTasks = 4, kEach = 300, kPings = 200;
  WriterStorm storm(fd, kThreads, kTasks, kEach);
  std::thread pinger([&] {
    for (int p = 0; p < kPings; ++p) c->SendFrame(0x89, "ping" + std::to_string(p));
  });
  std::this_thread::sleep_for(300ms);  // let the queue build up behind a client that is not reading

  int pongs = 0;
  while (!storm.AllTaken() || pongs < kPings) {
    auto f = c->ReadFrame(20s);
    ASSERT_TRUE(f) << "after " << storm.taken() << " texts and " << pongs << " pongs";
    if (f->b0 == 0x8A) {
      EXPECT_EQ(f->payload, "ping" + std::to_string(pongs));
      ++pongs;
      continue;
    }
    ASSERT_EQ(f->b0, 0x81);
    storm.Take(f->payload);
  }
  pinger.join();
  EXPECT_EQ(storm.failures(), 0);
  EXPECT_TRUE(Entries("read client error").empty());
}

// A client that stops reading is dropped once its queue passes the bound; the others go on receiving.
TEST_F(DeliveryTest, StalledClientIsDroppedAtTheBoundOthersKeepReceiving) {
  auto [stalled, sfd] = Connect();
  auto [healthy, hfd] = Connect();
  ASSERT_TRUE(stalled && healthy);
  // A modest fixed window: the kernel buffers fill in a few megabytes rather than tens.
  stalled->SetReceiveBuffer(1 << 20);

  std::atomic<int> received{0};
  std::atomic<bool> marker{false};
  std::thread reader([&] {
    while (auto f = healthy->ReadFrame(20s)) {
      if (f->payload == "marker") {
        marker = true;
        return;
      }
      ++received;
    }
  });
  const std::string msg(1024, 'x');
  Error err;
  int sent = 0;
  bool healthy_ok = true;
  auto give_up = std::chrono::steady_clock::now() + 60s;
  for (int i = 0; i < 200000 && err.Ok() && healthy_ok; ++i) {
    err = server::WriteMsg(sfd, msg);
    healthy_ok = server::WriteMsg(hfd, msg).Ok();
    ++sent;
    // The healthy node reads at its own pace; what it has not read yet stays within its own bounds.
    while (sent - received.load() > 64 && std::chrono::steady_clock::now() < give_up)
      std::this_thread::yield();
  }
  EXPECT_TRUE(healthy_ok);
  EXPECT_EQ(err.Text(), "outbound queue over 262144 bytes");
  EXPECT_TRUE(server::WriteMsg(hfd, "marker").Ok());
  reader.join();
  EXPECT_TRUE(marker);
  EXPECT_EQ(received.load(), sent);

  EXPECT_TRUE(stalled->WaitClosed(20s));
  auto errors = WaitEntries("read client error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find(Quoted("outbound queue over 262144 bytes")), std::string::npos) << errors[0];
  // The error is logged before the connection leaves the registry; wait for the removal itself.
  EXPECT_TRUE(WaitFor([&] { return RegisteredFds() == std::set<int64_t>{hfd}; }, 10s))
      << "still registered: " << RegisteredFds().size();
}

// Sockets of the local port `port` in FIN-WAIT-1 that still hold data for their peer, from /proc/net/tcp*.
int FinWaitWithQueuedData(uint16_t port) {
  int n = 0;
  for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);  // column names
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string slot, local, remote, state, queues;
      f >> slot >> local >> remote >> state >> queues;
      unsigned local_port = std::stoul(local.substr(local.rfind(':') + 1), nullptr, 16);
      unsigned long tx = std::stoul(queues.substr(0, queues.find(':')), nullptr, 16);
      if (local_port == port && state == "04" && tx > 0) ++n;
    }
  }
  return n;
}

// A node that stops reading costs little kernel memory and none after it is dropped.
TEST_F(DeliveryTest, DroppedSlowReaderLeavesNoQueuedDataBehind) {
  auto [c, fd] = Connect();
  ASSERT_TRUE(c);
  int sndbuf = 0;
  socklen_t len = sizeof sndbuf;
  ASSERT_EQ(::getsockopt(int(fd), SOL_SOCKET, SO_SNDBUF, &sndbuf, &len), 0);
  EXPECT_LE(sndbuf, 64 * 1024);

  c->SetReceiveBuffer(1 << 20);
  const std::string msg(1024, 'z');
  Error err;
  for (int i = 0; i < 100000 && err.Ok(); ++i) err = server::WriteMsg(fd, msg);
  ASSERT_EQ(err.Text(), "outbound queue over 262144 bytes");
  ASSERT_EQ(WaitEntries("read client error").size(), 1u);
  // The client has read nothing: a socket closed gracefully would sit in FIN-WAIT-1 behind its data.
  EXPECT_TRUE(WaitFor([&] { return RegisteredFds().empty() && FinWaitWithQueuedData(port_) == 0; }, 5s))
      << FinWaitWithQueuedData(port_);
  EXPECT_TRUE(c->WaitClosed(5s));
}

class StallLimit : public LargeOutbox {};

// Bytes waiting in a socket's receive queue.
int Unread(int fd) {
  int n = -1;
  ::ioctl(fd, FIONREAD, &n);
  return n;
}

// The default limit to the nanosecond on a frozen clock: a write that makes no progress for 10 s ends its
// connection, one nanosecond earlier it does not.
TEST_F(StallLimit, WriteThatMakesNoProgressEndsTheConnection) {
  FrozenSteadyClock frozen;
  auto [c, fd] = Connect();
  ASSERT_TRUE(c);
  c->SetReceiveBuffer(256 << 10);
  const std::string msg(64 * 1024, 'y');
  // Far more than the kernel buffers hold, so that a write stays queued.
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(server::WriteMsg(fd, msg).Ok());
  }
  // Every write counts as progress and sets the deadline anew from the (frozen) time of that write. The
  // kernel goes on taking bytes in small steps while the client's window closes, with pauses of a few
  // hundred milliseconds between them; a second without any change in either queue means it has stopped.
  std::pair<int, int> last{-1, -1};
  for (int still = 0; still < 20;) {
    std::this_thread::sleep_for(50ms);
    int outq = -1;
    ::ioctl(int(fd), TIOCOUTQ, &outq);
    std::pair<int, int> now{outq, Unread(c->fd())};
    still = now == last ? still + 1 : 0;
    last = now;
  }
  StepAndSweep(10s - 1ns);
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(Entries("read client error").empty()) << "ended before its time";
  StepAndSweep(1ns);
  auto errors = WaitEntries("read client error", 1, 20s);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find(Quoted("write made no progress for 10000 ms")), std::string::npos) << errors[0];
  EXPECT_TRUE(c->WaitClosed(20s));
}

}  // namespace
}  // namespace kiv::test
