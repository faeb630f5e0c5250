// The reader task over real sockets: messages, control frames, frame rules, the size limit, the read
// deadline, and the one departure of every connection.
#include <signal.h>

#include <regex>

#include "fixtures/redis_server.h"
#include "logic/fd_index.h"
#include "server/handler.h"
#include "server/writer.h"
#include "server/ws_harness.h"

namespace kiv::test {
namespace {

class ReaderTest : public GatewayTest {
 protected:
  void TearDown() override {
    server::Handlers.clear();
    GatewayTest::TearDown();
  }

  // Ends with a failed read: the server sends what it sends, then closes. Returns what it sent.
  std::string SendAndCollect(const std::string& bytes) {
    auto c = RawClient::Upgraded(port_);
    EXPECT_TRUE(c && c->Send(bytes));
    if (!c) return "";
    bool ended = false;
    std::string out = c->ReadToEnd(ended);
    EXPECT_TRUE(ended);
    return out;
  }
  std::string LastReadError() {
    auto e = WaitEntries("read client error");
    return e.empty() ? "" : e.back();
  }
};

std::string Binary(const std::string& key, const std::string& value) {
  Msg m;
  m.set_key(key);
  m.mutable_data()->set_type_url("type.googleapis.com/Role");
  m.mutable_data()->set_value(value);
  return m.SerializeAsString();
}

TEST_F(ReaderTest, TextAndBinaryMessagesAreLoggedAndHandledInOrder) {
  server::Handlers["echo"] = [](std::string data, int64_t fd) {
    return server::WriteMsg(fd, "echo:" + data);
  };
  auto c = RawClient::Upgraded(port_);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->SendText("{\"key\":\"hello\"}"));
  ASSERT_TRUE(c->SendFrame(0x82, Binary("echo", "one")));
  ASSERT_TRUE(c->SendFrame(0x82, "not a protobuf \xFF\xFF\xFF"));
  ASSERT_TRUE(c->SendFrame(0x82, Binary("echo", "two")));
  for (std::string want : {"echo:one", "echo:two"}) {
    auto f = c->ReadFrame();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->b0, 0x81);
    EXPECT_EQ(f->payload, want);
  }
  auto read = WaitEntries("read msg", 4);
  ASSERT_EQ(read.size(), 4u);
  EXPECT_NE(read[0].find(Quoted("{\"key\":\"hello\"}")), std::string::npos) << read[0];
  EXPECT_NE(read[0].find("INFO"), std::string::npos) << read[0];
  // A rejected binary message is logged and the next one is read as usual.
  auto handled = WaitEntries("handle client error");
  ASSERT_EQ(handled.size(), 1u);
  EXPECT_NE(handled[0].find(Quoted("proto: cannot parse invalid wire-format data")), std::string::npos);
  EXPECT_TRUE(Entries("read client error").empty());
}

TEST_F(ReaderTest, FrameRulesEndTheConnectionWithoutACloseFrame) {
  struct Case {
    std::string bytes;
    std::string error;
  } cases[] = {
      {ClientFrame(0x81, "hi", false), "ws: client frame not masked"},
      {ClientFrame(0xC1, "hi"), "ws: reserved bits set in frame header"},
      {ClientFrame(0x83, "hi"), "ws: unknown opcode 3"},
      {ClientFrame(0x8C, "hi"), "ws: unknown opcode 12"},
      {ClientFrame(0x09, "hi"), "ws: fragmented control frame"},
      {ClientFrame(0x89, std::string(126, 'p')), "ws: control frame payload over 125 bytes"},
      {ClientFrame(0x80, "x"), "ws: continuation frame outside a fragmented message"},
      {ClientFrame(0x01, "a") + ClientFrame(0x82, "b"), "ws: new message inside a fragmented message"},
      {ClientFrame(0x81, "bad \xC3\x28 text"), "ws: invalid UTF-8 in text message"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(SendAndCollect(cases[i].bytes), "") << cases[i].error;
    auto errors = WaitEntries("read client error", i + 1);
    ASSERT_EQ(errors.size(), i + 1);
    EXPECT_NE(errors[i].find(Quoted(cases[i].error)), std::string::npos) << errors[i];
  }
  // Nothing of a failed read is logged or handled.
  EXPECT_TRUE(Entries("read msg").empty());
}

TEST_F(ReaderTest, CloseFramesAreAnswered) {
  struct Case {
    std::string frame;
    std::string answer;
    std::string error;
  } cases[] = {
      {CloseWith(1000, "bye"), std::string("\x88\x02\x03\xE8", 4), "ws closed: 1000 bye"},
      {CloseWith(4001, ""), std::string("\x88\x02\x0F\xA1", 4), "ws closed: 4001 "},
      {ClientFrame(0x88, ""), std::string("\x88\x00", 2), "ws closed: 1005 "},
      {CloseWith(1005, "no"), ws::EncodeCloseFrame(1002, "ws: invalid close code 1005"),
       "ws: invalid close code 1005"},
      {ClientFrame(0x88, "\x03"), ws::EncodeCloseFrame(1002, "ws: invalid close code 0"),
       "ws: invalid close code 0"},
      {CloseWith(1000, "\xFF"), ws::EncodeCloseFrame(1002, "ws: invalid UTF-8 in close reason"),
       "ws: invalid UTF-8 in close reason"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    // Whatever follows a close frame is never read.
    EXPECT_EQ(SendAndCollect(cases[i].frame + ClientFrame(0x81, "after close")), cases[i].answer)
        << cases[i].error;
    auto errors = WaitEntries("read client error", i + 1);
    ASSERT_EQ(errors.size(), i + 1);
    EXPECT_NE(errors[i].find(Quoted(cases[i].error)), std::string::npos) << errors[i];
  }
  EXPECT_TRUE(Entries("read msg").empty());
}

TEST_F(ReaderTest, PingsArePongedAndPongsDropped) {
  auto c = RawClient::Upgraded(port_);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->SendFrame(0x8A, "unsolicited"));
  for (std::string payload : {std::string(), std::string("abc"), std::string(125, 'z')}) {
    ASSERT_TRUE(c->SendFrame(0x89, payload));
    auto f = c->ReadFrame();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->b0, 0x8A);
    EXPECT_EQ(f->payload, payload);
  }
  EXPECT_TRUE(Entries("read msg").empty());
}

TEST_F(ReaderTest, FragmentsAreJoinedAroundAPing) {
  auto c = RawClient::Upgraded(port_);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Send(ClientFrame(0x01, "one ") + ClientFrame(0x00, "two ")));
  ASSERT_TRUE(c->SendFrame(0x89, "between"));
  auto pong = c->ReadFrame();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->payload, "between");
  EXPECT_TRUE(Entries("read msg").empty());
  ASSERT_TRUE(c->Send(ClientFrame(0x80, "three")));
  auto read = WaitEntries("read msg");
  ASSERT_EQ(read.size(), 1u);
  EXPECT_NE(read[0].find(Quoted("one two three")), std::string::npos) << read[0];
}

// Bytes that come one at a time, each after the server's read has emptied the socket, are all read:
// the request head, then a message, then a message glued to the head of the next one.
TEST_F(ReaderTest, BytesThatTrickleInAreAllRead) {
  server::Handlers["echo"] = [](std::string data, int64_t fd) {
    return server::WriteMsg(fd, "echo:" + data);
  };
  auto c = RawClient::Open(port_);
  ASSERT_TRUE(c);
  auto trickle = [&](std::string_view bytes) {
    for (char b : bytes) {
      if (!c->Send(std::string_view(&b, 1))) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  };
  ASSERT_TRUE(trickle(UpgradeRequest()));
  auto answer = c->ReadExactly(kUpgraded.size());
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, kUpgraded);
  std::string one = ClientFrame(0x82, Binary("echo", "one"));
  std::string two = ClientFrame(0x82, Binary("echo", "two"));
  ASSERT_TRUE(trickle(one));
  ASSERT_TRUE(c->Send(two.substr(0, 3)));
  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(trickle(two.substr(3)));
  for (std::string want : {"echo:one", "echo:two"}) {
    auto f = c->ReadFrame();
    ASSERT_TRUE(f) << want;
    EXPECT_EQ(f->payload, want);
  }
  EXPECT_TRUE(Entries("read client error").empty());
}
TEST_F(ReaderTest, MessageSizeLimit) {
  auto c = RawClient::Upgraded(port_);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->SendFrame(0x82, std::string(64 * 1024, 'a')));
  ASSERT_TRUE(c->SendFrame(0x89, "after the big one"));
  auto pong = c->ReadFrame();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->payload, "after the big one");
  EXPECT_EQ(WaitEntries("read msg").size(), 1u);

  // One byte more: refused on its header, with 1009, before the payload is sent.
  std::string over = ClientFrame(0x82, std::string(64 * 1024 + 1, 'b'));
  ASSERT_TRUE(c->Send(over.substr(0, 14)));
  bool ended = false;
  std::string answer = c->ReadToEnd(ended);
  EXPECT_TRUE(ended);
  EXPECT_EQ(answer, ws::EncodeCloseFrame(1009, "ws: message over 65536 bytes"));
  EXPECT_NE(LastReadError().find(Quoted("ws: message over 65536 bytes")), std::string::npos);
  EXPECT_EQ(Entries("read msg").size(), 1u);
}

TEST_F(ReaderTest, PeerThatJustLeavesIsDeparted) {
  auto c = RawClient::Upgraded(port_);
  ASSERT_TRUE(c);
  c->Close();
  EXPECT_NE(LastReadError().find(Quoted("EOF")), std::string::npos);
}

// Every registered connection leaves the registry and is departed once, however it ends; the departure
// reads the record of its connection address from Redis.
TEST_F(ReaderTest, EveryConnectionIsDepartedExactlyOnce) {
  RedisServer::Monitor monitor(redis_);
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 5; ++i) clients.push_back(RawClient::Upgraded(port_));
  for (auto& c : clients) ASSERT_TRUE(c);
  ASSERT_TRUE(WaitFor([] { return RegisteredFds().size() == 5; }));
  std::set<int64_t> fds = RegisteredFds();

  clients[0]->Send(CloseWith(1000, ""));
  clients[1]->Send(ClientFrame(0x81, "x", false));
  clients[2]->Close();
  clients[3]->Send(ClientFrame(0x81, "\xFF"));
  clients[4]->Send(ClientFrame(0x81, "fine") + ClientFrame(0x88, ""));
  for (auto& c : clients) c->WaitClosed();

  ASSERT_EQ(WaitEntries("read client error", 5).size(), 5u);
  // A connection is closed only after its departure has run, so once all are closed every departure
  // (and any repeat of one) has sent its commands.
  ASSERT_TRUE(WaitFor([] { return server::DeadlineSweeper::Instance().Count() == 0; }));
  monitor.Sync();
  std::multiset<std::string> keys;
  std::regex get_info("\"GET\" \"info:([^\"]*)\"");
  for (const auto& cmd : monitor.Lines()) {
    std::smatch m;
    if (std::regex_search(cmd, m, get_info)) keys.insert(m[1]);
  }
  ASSERT_EQ(keys.size(), 5u);
  for (int64_t fd : fds) EXPECT_EQ(keys.count(logic::GetFDIndex(fd)), 1u) << fd;
  EXPECT_TRUE(RegisteredFds().empty());
  EXPECT_EQ(Entries("read client error").size(), 5u);
}

// A pong proves the reader is waiting for a message, so that message's deadline is set.
bool PingAnswered(RawClient& c) {
  if (!c.SendFrame(0x89, "p")) return false;
  auto f = c.ReadFrame();
  return f && f->b0 == 0x8A && f->payload == "p";
}

// The read deadline to the nanosecond on a frozen clock: a message must be complete within 20 s of the
// reader starting to wait for it, and pings meanwhile neither count as one nor move the deadline.
TEST_F(ReaderTest, ReadDeadlineIsExact) {
  FrozenSteadyClock frozen;
  auto c = RawClient::Upgraded(port_);
  ASSERT_TRUE(c);
  ASSERT_TRUE(PingAnswered(*c));
  StepAndSweep(10s);
  ASSERT_TRUE(PingAnswered(*c));
  StepAndSweep(10s - 1ns);
  ASSERT_TRUE(PingAnswered(*c)) << "ended a nanosecond before the deadline";
  EXPECT_TRUE(Entries("read client error").empty());
  StepAndSweep(1ns);
  EXPECT_TRUE(c->WaitClosed());
  EXPECT_NE(LastReadError().find(Quoted("i/o timeout")), std::string::npos);
}

// A connection that timed out leaves as any other: logged, removed, departed, and only then closed, so
// its peer never sees the end before the departure. The departure waits on a stopped Redis meanwhile (the
// frozen clock holds the commands' deadline).
TEST_F(ReaderTest, ATimedOutConnectionClosesOnlyOnceItsDepartureHasRun) {
  FrozenSteadyClock frozen;
  auto c = RawClient::Upgraded(port_);
  ASSERT_TRUE(c);
  ASSERT_TRUE(PingAnswered(*c));
  ASSERT_EQ(RegisteredFds().size(), 1u);
  const std::string addr = logic::GetFDIndex(*RegisteredFds().begin());
  const std::string info = "info:" + addr;
  redis_.Cli(
      {"SET", info,
       R"({"Id":"n","Type":4,"Part":"p2","StartAt":0,"Gid":"g","Isp":0,"Pn":0,"Fd":")" + addr + R"("})"});
  ASSERT_EQ(::kill(redis_.pid(), SIGSTOP), 0);
  struct Continue {
    pid_t pid;
    ~Continue() { ::kill(pid, SIGCONT); }
  } resume{redis_.pid()};

  StepAndSweep(20s);
  EXPECT_NE(LastReadError().find(Quoted("i/o timeout")), std::string::npos);
  EXPECT_TRUE(WaitFor([] { return RegisteredFds().empty(); }));
  EXPECT_FALSE(c->WaitClosed(500ms)) << "closed before its departure ran";
  ::kill(redis_.pid(), SIGCONT);
  EXPECT_TRUE(c->WaitClosed());
  EXPECT_EQ(redis_.Cli({"GET", info}), "(nil)") << "closed before its record was deleted";
}

TEST_F(ReaderTest, UnfinishedMessageDoesNotKeepAConnection) {
  FrozenSteadyClock frozen;
  auto c = RawClient::Upgraded(port_);
  ASSERT_TRUE(c);
  ASSERT_TRUE(PingAnswered(*c));
  std::string frame = ClientFrame(0x81, std::string(1000, 'x'));
  // All but the last byte, spread over the whole deadline.
  for (size_t i = 0; i + 1 < frame.size(); i += 111) {
    ASSERT_TRUE(c->Send(frame.substr(i, std::min<size_t>(111, frame.size() - 1 - i))));
    StepAndSweep(2s);
  }
  StepAndSweep(20s);
  EXPECT_TRUE(c->WaitClosed());
  EXPECT_NE(LastReadError().find(Quoted("i/o timeout")), std::string::npos);
  EXPECT_TRUE(Entries("read msg").empty());
}

// Each message gets a fresh deadline: steady messages keep a connection well past one deadline.
TEST_F(ReaderTest, SteadyMessagesKeepAConnection) {
  FrozenSteadyClock frozen;
  auto c = RawClient::Upgraded(port_);
  ASSERT_TRUE(c);
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(c->SendText("report " + std::to_string(i)));
    // The pong comes once the report is read and the next message's deadline set.
    ASSERT_TRUE(PingAnswered(*c));
    StepAndSweep(15s);
  }
  EXPECT_TRUE(Entries("read client error").empty());
  ASSERT_TRUE(PingAnswered(*c));
}

// The real limit, once: a connection without messages ends 20 seconds after the reader began waiting.
TEST_F(ReaderTest, SlowDefaultReadDeadlineIsTwentySeconds) {
  auto c = RawClient::Upgraded(port_);
  ASSERT_TRUE(c);
  auto start = Clock::now();
  EXPECT_TRUE(c->WaitClosed(60s));
  EXPECT_GE(Clock::now() - start, 20s - 100ms);
  EXPECT_NE(LastReadError().find(Quoted("i/o timeout")), std::string::npos);
}

}  // namespace
}  // namespace kiv::test
