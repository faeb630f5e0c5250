// The gateway over TLS, in process: frames written from many threads and tasks while the connection's
// reader answers pings through the same session, the orderly end of a session, and the handshake
// deadline over a TLS handshake that never completes.
#include "fixtures/tls_files.h"
#include "fixtures/ws_client.h"
#include "server/ws_harness.h"

namespace kiv::test {
namespace {

class TlsGateway : public GatewayTest {
 protected:
  void Configure(server::GatewayOptions& o) override {
    o.tls_cert_file = files_.server_cert();
    o.tls_key_file = files_.server_key();
    o.outbound_limit = 64 << 20;
    o.handshake_timeout = handshake_timeout_;
  }
  void SetUp() override {
    GatewayTest::SetUp();
    ASSERT_TRUE(server::GatewayNow()->tls.Load().Ok());
  }

  std::unique_ptr<WsClient> Dial() { return WsClient::Connect({.port = port_, .tls_ca = files_.ca()}, 10s); }

  TlsFiles files_;
  std::chrono::milliseconds handshake_timeout_ = 10s;
};

// Every record leaves in the order it was sealed: frames arrive whole, each writer's in its order, and
// every ping is answered in order, though the answers are sealed by the reader between the writers'.
TEST_F(TlsGateway, WritersOnManyThreadsAndTheReadersAnswersShareOneSession) {
  auto c = Dial();
  ASSERT_TRUE(c);
  ASSERT_TRUE(WaitFor([] { return RegisteredFds().size() == 1; }));
  const int64_t fd = *RegisteredFds().begin();
  constexpr int kThreads = 3, kTasks = 3, kEach = 200, kPings = 100;
  WriterStorm storm(fd, kThreads, kTasks, kEach);
  int pongs = 0, pings = 0;
  auto take = [&](const WsFrame& f) {
    if (f.opcode == 0xA) {
      EXPECT_EQ(f.payload, "ping" + std::to_string(pongs));
      ++pongs;
      return;
    }
    ASSERT_EQ(f.opcode, 0x1);
    storm.Take(f.payload);
  };
  // One client thread: a ping, then a few frames, so the pings reach the reader while writers seal.
  while (!storm.AllTaken() || pongs < kPings) {
    if (pings < kPings) {
      ASSERT_TRUE(c->SendFrame(0x9, "ping" + std::to_string(pings++)));
    }
    for (int i = 0; i < 4; ++i) {
      auto f = c->ReadFrame(20s);
      ASSERT_TRUE(f) << "after " << storm.taken() << " texts and " << pongs << " pongs";
      take(*f);
      if (storm.AllTaken() && pongs == pings) break;
    }
  }
  EXPECT_EQ(storm.failures(), 0);
  EXPECT_TRUE(Entries("read client error").empty());
}

// A closing handshake ends the session in order: the peer gets our close frame, then our close_notify,
// so it can tell the end from a cut connection (OpenSSL 3 reports a bare end of stream as an error).
TEST_F(TlsGateway, ClosingHandshakeEndsWithCloseNotify) {
  auto c = Dial();
  ASSERT_TRUE(c);
  ASSERT_TRUE(WaitFor([] { return RegisteredFds().size() == 1; }));
  ASSERT_TRUE(c->SendFrame(0x8, std::string("\x03\xe8", 2)));  // 1000, normal closure
  auto f = c->ReadFrame(5s);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->opcode, 0x8);
  EXPECT_TRUE(c->WaitClosed(5s));
  EXPECT_TRUE(c->ended_cleanly()) << "the stream ended without a close_notify";
}

// A TLS stream that ends without close_notify is the peer gone, as on a plain connection: a node whose
// process died is counted as such, and a probe that connects and leaves is no failed TLS handshake.
TEST_F(TlsGateway, AStreamCutWithoutCloseNotifyIsThePeerGone) {
  server::GatewayMetrics& m = server::GatewayNow()->metrics;
  auto c = Dial();
  ASSERT_TRUE(c);
  ASSERT_TRUE(WaitFor([] { return RegisteredFds().size() == 1; }));
  c->CloseSocket();
  ASSERT_TRUE(WaitFor([&] { return m.ends[server::GatewayMetrics::kPeerGone].Value() == 1; }))
      << Entries("read client error").size()
      << " ends, other: " << m.ends[server::GatewayMetrics::kOtherEnd].Value();
  EXPECT_NE(WaitEntries("read client error").back().find(Quoted("EOF")), std::string::npos);

  auto probe = RawClient::Open(port_);
  ASSERT_TRUE(probe);
  probe.reset();
  ASSERT_TRUE(WaitFor([&] { return m.upgrades[server::GatewayMetrics::kAbandoned].Value() == 1; }));
  EXPECT_EQ(m.tls_handshake_failures.Value(), 0);
  EXPECT_TRUE(Entries("tls handshake failed").empty());
}

class TlsHandshakeDeadline : public TlsGateway {
 protected:
  TlsHandshakeDeadline() { handshake_timeout_ = 300ms; }
};

// A client that starts a TLS handshake and stops half-way is dropped at the handshake deadline, like one
// that never sends its request; the deadline covers the TLS handshake and the upgrade together.
TEST_F(TlsHandshakeDeadline, CoversAStalledTlsHandshake) {
  auto raw = RawClient::Open(port_);
  ASSERT_TRUE(raw);
  ASSERT_TRUE(raw->Send(std::string("\x16\x03\x01\x02\x00\x01", 6)));  // a ClientHello's first bytes
  EXPECT_TRUE(raw->WaitClosed(5s));
  auto silent = RawClient::Open(port_);
  ASSERT_TRUE(silent);
  EXPECT_TRUE(silent->WaitClosed(5s));
  EXPECT_TRUE(WaitFor([] { return server::DeadlineSweeper::Instance().Count() == 0; }, 5s));
}

}  // namespace
}  // namespace kiv::test
