// The upgrade over real sockets: exact answer bytes, which requests get to the checks, the handshake's
// time limit, and what a refused connection leaves behind (nothing).
#include "server/ws_harness.h"

namespace kiv::test {
namespace {

class HandshakeOverSocket : public GatewayTest {
 protected:
  void Configure(server::GatewayOptions& o) override { o.handshake_timeout = 400ms; }

  // Sends request, returns everything the server wrote before closing; fails the test if it keeps the
  // connection open.
  std::string Exchange(const std::string& request) {
    auto c = RawClient::Open(port_);
    EXPECT_TRUE(c && c->Send(request));
    if (!c) return "";
    bool ended = false;
    std::string answer = c->ReadToEnd(ended);
    EXPECT_TRUE(ended) << "connection left open after " << request;
    return answer;
  }
};

std::string Headers(const std::string& upgrade, const std::string& connection, const std::string& version) {
  std::string h = "Host: h\r\n";
  if (!upgrade.empty()) h += "Upgrade: " + upgrade + "\r\n";
  if (!connection.empty()) h += "Connection: " + connection + "\r\n";
  h += "Sec-WebSocket-Key: " + kSampleKey + "\r\n";
  if (!version.empty()) h += "Sec-WebSocket-Version: " + version + "\r\n";
  return h;
}

TEST_F(HandshakeOverSocket, UpgradesAnyPath) {
  for (std::string path : {"/", "/x", "/deep/path?with=query"}) {
    auto c = RawClient::Upgraded(port_, path);
    ASSERT_NE(c, nullptr) << path;
    // The connection is live: a close frame is answered.
    ASSERT_TRUE(c->Send(CloseWith(1000, "")));
    auto f = c->ReadFrame();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->b0, 0x88);
    EXPECT_TRUE(c->WaitClosed());
  }
}

// Role messages are small and a node may get two in a row: the service's sockets never hold one back
// for the peer's acknowledgement of the other. Several connections at once, so that the ones taken right
// behind the first accept are checked too.
TEST_F(HandshakeOverSocket, UpgradedConnectionsSendWithoutDelay) {
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 8; ++i) {
    clients.push_back(RawClient::Upgraded(port_));
    ASSERT_NE(clients.back(), nullptr);
  }
  ASSERT_TRUE(WaitFor([] { return RegisteredFds().size() == 8; }, 10s));
  for (int64_t fd : RegisteredFds()) {
    int on = 0;
    socklen_t len = sizeof on;
    ASSERT_EQ(::getsockopt(int(fd), IPPROTO_TCP, TCP_NODELAY, &on, &len), 0) << fd;
    EXPECT_NE(on, 0) << "descriptor " << fd;
  }
}

TEST_F(HandshakeOverSocket, RefusalsAnswerExactlyAndLeaveNothingRegistered) {
  struct Case {
    std::string request;
    std::string answer;
    std::string failure;
  } cases[] = {
      {"POST / HTTP/1.1\r\n" + Headers("websocket", "Upgrade", "13") + "\r\n",
       "HTTP/1.1 405 Method Not Allowed\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: "
       "40\r\n\r\n"
       "handshake error: bad HTTP request method",
       "handshake error: bad HTTP request method"},
      {"GET / HTTP/1.0\r\n" + Headers("websocket", "Upgrade", "13") + "\r\n",
       "HTTP/1.1 505 HTTP Version Not Supported\r\nContent-Type: text/plain; "
       "charset=utf-8\r\nContent-Length: 42\r\n"
       "\r\nhandshake error: bad HTTP protocol version",
       "handshake error: bad HTTP protocol version"},
      {"GET / HTTP/1.1\r\n" + Headers("", "Upgrade", "13") + "\r\n",
       "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 37\r\n\r\n"
       "handshake error: bad \"Upgrade\" header",
       "handshake error: bad \"Upgrade\" header"},
      {"GET / HTTP/1.1\r\n" + Headers("websocket", "keep-alive", "13") + "\r\n",
       "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 40\r\n\r\n"
       "handshake error: bad \"Connection\" header",
       "handshake error: bad \"Connection\" header"},
      {"GET / HTTP/1.1\r\n" + Headers("websocket", "Upgrade", "8") + "\r\n",
       "HTTP/1.1 426 Upgrade Required\r\nContent-Type: text/plain; charset=utf-8\r\nSec-WebSocket-Version: "
       "13\r\n"
       "Content-Length: 51\r\n\r\nhandshake error: bad \"Sec-WebSocket-Version\" header",
       "handshake error: bad \"Sec-WebSocket-Version\" header"},
      {"GET / HTTP/1.1\r\n" + Headers("websocket", "Upgrade", "") + "\r\n",
       "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 51\r\n\r\n"
       "handshake error: bad \"Sec-WebSocket-Version\" header",
       "handshake error: bad \"Sec-WebSocket-Version\" header"},
  };
  for (const auto& c : cases) EXPECT_EQ(Exchange(c.request), c.answer);

  auto logged = WaitEntries("upgrade error", std::size(cases));
  ASSERT_EQ(logged.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_NE(logged[i].find("ERROR"), std::string::npos) << logged[i];
    EXPECT_NE(logged[i].find(Quoted(cases[i].failure)), std::string::npos) << logged[i];
  }
  // Refused connections are never registered, read or departed.
  EXPECT_TRUE(Entries("read client error").empty());
  EXPECT_TRUE(Entries("read msg").empty());
  EXPECT_TRUE(RegisteredFds().empty());
}

TEST_F(HandshakeOverSocket, RequestsThatNeverReachTheChecks) {
  std::string big = "GET / HTTP/1.1\r\n" + Headers("websocket", "Upgrade", "13") +
                    "X-Big: " + std::string(9000, 'b') + "\r\n\r\n";
  EXPECT_EQ(Exchange(big),
            "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Connection: close\r\nContent-Length: 35\r\n\r\n431 Request Header Fields Too Large");
  EXPECT_EQ(Exchange("HELLO THERE\r\n\r\n"),
            "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
            "Content-Length: 15\r\n\r\n400 Bad Request");
  EXPECT_TRUE(Entries("upgrade error").empty());
}

// The sweeper sees a connection only once its handshake deadline is set.
bool Accepted(size_t n) {
  return WaitFor([n] { return server::DeadlineSweeper::Instance().Count() == n; });
}

TEST_F(HandshakeOverSocket, UnfinishedRequestIsDroppedAtTheDeadline) {
  FrozenSteadyClock frozen;
  auto c = RawClient::Open(port_);
  ASSERT_TRUE(c && c->Send("GET / HTTP/1.1\r\nHost: h\r\n"));
  ASSERT_TRUE(Accepted(1));
  StepAndSweep(400ms + 1ns);
  bool ended = false;
  std::string answer = c->ReadToEnd(ended, 10s);
  EXPECT_TRUE(ended);
  EXPECT_EQ(answer, "");
  EXPECT_TRUE(Entries("upgrade error").empty());
}

TEST_F(HandshakeOverSocket, SilentClientIsDroppedAtTheDeadline) {
  FrozenSteadyClock frozen;
  auto c = RawClient::Open(port_);
  ASSERT_TRUE(c);
  ASSERT_TRUE(Accepted(1));
  StepAndSweep(400ms + 1ns);
  EXPECT_TRUE(c->WaitClosed(10s));
}

TEST_F(HandshakeOverSocket, UpgradedConnectionHasNoHandshakeDeadline) {
  FrozenSteadyClock frozen;
  auto c = RawClient::Upgraded(port_);
  ASSERT_TRUE(c);
  // Well past the handshake's limit but within the read deadline, the connection still answers.
  StepAndSweep(800ms);
  ASSERT_TRUE(c->SendFrame(0x89, "still here"));
  auto f = c->ReadFrame();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->b0, 0x8A);
  EXPECT_EQ(f->payload, "still here");
}

// The default limit to the nanosecond: a request head completed a nanosecond before 10 s from the accept
// is answered, one still unfinished at 10 s is dropped unanswered.
TEST_F(GatewayTest, HandshakeLimitIsExact) {
  FrozenSteadyClock frozen;
  const std::string request = UpgradeRequest();
  auto in_time = RawClient::Open(port_);
  auto late = RawClient::Open(port_);
  ASSERT_TRUE(in_time && late);
  ASSERT_TRUE(in_time->Send(request.substr(0, 20)) && late->Send(request.substr(0, 20)));
  ASSERT_TRUE(Accepted(2));
  StepAndSweep(10s - 1ns);
  ASSERT_TRUE(in_time->Send(request.substr(20)));
  auto answer = in_time->ReadExactly(kUpgraded.size());
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, kUpgraded);
  StepAndSweep(1ns);
  bool ended = false;
  EXPECT_EQ(late->ReadToEnd(ended, 10s), "");
  EXPECT_TRUE(ended);
  ASSERT_TRUE(in_time->SendFrame(0x89, "alive"));
  auto f = in_time->ReadFrame();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->payload, "alive");
}

TEST_F(HandshakeOverSocket, FramesSentRightBehindTheRequestAreRead) {
  auto c = RawClient::Open(port_);
  ASSERT_TRUE(c && c->Send(UpgradeRequest() + ClientFrame(0x81, "early bird") + ClientFrame(0x89, "p")));
  auto answer = c->ReadExactly(kUpgraded.size());
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, kUpgraded);
  auto pong = c->ReadFrame();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->b0, 0x8A);
  auto read = WaitEntries("read msg");
  ASSERT_EQ(read.size(), 1u);
  EXPECT_NE(read[0].find(Quoted("early bird")), std::string::npos) << read[0];
}

}  // namespace
}  // namespace kiv::test
