// Gateway test harness: a byte-level WebSocket client over a real loopback socket, and a fixture that
// runs the listener on a free port with the io_context on two threads, a private redis-server for the
// departures, and standard output (the service log) captured.
#pragma once

#include "fixtures/ws_frames.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/base/runtime.h"
#include "common/db/local.h"
#include "common/db/redis.h"
#include "common/ws/frame.h"
#include "fixtures/io.h"
#include "fixtures/redis_server.h"
#include "fixtures/steady_clock.h"
#include "model/conn.h"
#include "server/conn.h"
#include "server/handler_capture.h"
#include "server/service.h"
#include "server/writer.h"
#include "server/ws.h"
#include "util/db.h"

namespace kiv::test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

inline const std::string kSampleKey = "dGhlIHNhbXBsZSBub25jZQ==";
inline const std::string kUpgraded =
    "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n";

inline std::string UpgradeRequest(const std::string& path = "/") {
  return "GET " + path +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: " +
         kSampleKey + "\r\nSec-WebSocket-Version: 13\r\n\r\n";
}

inline std::string CloseWith(uint16_t code, std::string_view reason) {
  std::string p;
  p.push_back(char(code >> 8));
  p.push_back(char(code & 0xFF));
  p.append(reason);
  return ClientFrame(0x88, p);
}

struct ServerFrame {
  uint8_t b0 = 0;
  std::string payload;
  uint8_t opcode() const { return b0 & 0x0F; }
};

// A blocking client over one loopback socket; every read has a time limit.
class RawClient {
 public:
  // Connects to 127.0.0.1:port (from source when given); nullptr when that fails.
  static std::unique_ptr<RawClient> Open(uint16_t port, const std::string& source = "") {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return nullptr;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (!source.empty()) {
      sockaddr_in src{};
      src.sin_family = AF_INET;
      ::inet_pton(AF_INET, source.c_str(), &src.sin_addr);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) {
        ::close(fd);
        return nullptr;
      }
    }
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &dst.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
      ::close(fd);
      return nullptr;
    }
    return std::unique_ptr<RawClient>(new RawClient(fd));
  }
  // Connects and completes the handshake with the RFC's sample key; nullptr when either fails.
  static std::unique_ptr<RawClient> Upgraded(uint16_t port, const std::string& path = "/") {
    auto c = Open(port);
    if (!c || !c->Send(UpgradeRequest(path))) return nullptr;
    auto answer = c->ReadExactly(kUpgraded.size());
    if (!answer || *answer != kUpgraded) return nullptr;
    return c;
  }

  ~RawClient() { Close(); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  int fd() const { return fd_; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Sets the socket's receive buffer (before data arrives) so that a client that stops reading fills
  // up quickly.
  void SetReceiveBuffer(int bytes) { ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes); }

  bool Send(std::string_view bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
      ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += size_t(n);
    }
    return true;
  }
  bool SendFrame(int b0, std::string_view payload) { return Send(ClientFrame(b0, payload)); }
  bool SendText(std::string_view text) { return SendFrame(0x81, text); }

  // Exactly n bytes, or nullopt when the peer closes or the limit passes first.
  std::optional<std::string> ReadExactly(size_t n, std::chrono::milliseconds limit = 10s) {
    auto deadline = Clock::now() + limit;
    while (buffered_.size() - pos_ < n) {
      if (!Fill(deadline)) return std::nullopt;
    }
    std::string out = buffered_.substr(pos_, n);
    pos_ += n;
    return out;
  }

  // Everything until the peer closes; ended is false when the limit passed first.
  std::string ReadToEnd(bool& ended, std::chrono::milliseconds limit = 10s) {
    auto deadline = Clock::now() + limit;
    ended = false;
    for (;;) {
      if (!Fill(deadline)) {
        ended = eof_;
        break;
      }
    }
    std::string out = buffered_.substr(pos_);
    buffered_.clear();
    pos_ = 0;
    return out;
  }

  std::optional<ServerFrame> ReadFrame(std::chrono::milliseconds limit = 10s) {
    auto deadline = Clock::now() + limit;
    auto left = [&] {
      return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    };
    auto head = ReadExactly(2, left());
    if (!head) return std::nullopt;
    ServerFrame f;
    f.b0 = uint8_t((*head)[0]);
    uint8_t b1 = uint8_t((*head)[1]);
    if (b1 & 0x80) return std::nullopt;  // a server never masks
    uint64_t len = b1 & 0x7F;
    if (len >= 126) {
      auto ext = ReadExactly(len == 126 ? 2 : 8, left());
      if (!ext) return std::nullopt;
      len = 0;
      for (char c : *ext) len = (len << 8) | uint8_t(c);
    }
    auto payload = ReadExactly(size_t(len), left());
    if (!payload) return std::nullopt;
    f.payload = std::move(*payload);
    return f;
  }

  // True when the peer ends the connection within limit; frames meanwhile are dropped.
  bool WaitClosed(std::chrono::milliseconds limit = 10s) {
    bool ended = false;
    ReadToEnd(ended, limit);
    return ended;
  }

 private:
  explicit RawClient(int fd) : fd_(fd) {}

  // Reads once; false at the end of the stream or when the deadline passes.
  bool Fill(Clock::time_point deadline) {
    if (fd_ < 0 || eof_) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, int(left.count())) <= 0) return false;
    char buf[65536];
    ssize_t r = ::recv(fd_, buf, sizeof buf, 0);
    if (r <= 0) {
      eof_ = true;
      return false;
    }
    buffered_.erase(0, pos_);
    pos_ = 0;
    buffered_.append(buf, size_t(r));
    return true;
  }

  int fd_ = -1;
  bool eof_ = false;
  std::string buffered_;  // bytes from pos_ on are not consumed yet
  size_t pos_ = 0;
};

// Threads that open connections to 127.0.0.1:port and drop them at once, without pause, for as long as
// the storm exists.
class ConnectionStorm {
 public:
  explicit ConnectionStorm(uint16_t port, int threads = 2) {
    for (int t = 0; t < threads; ++t) {
      threads_.emplace_back([this, port] {
        while (!stop_) opened_ += RawClient::Open(port) != nullptr;
      });
    }
  }
  ~ConnectionStorm() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }
  int opened() const { return opened_.load(); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> opened_{0};
  std::vector<std::thread> threads_;
};

// The io_context of the process on threads of its own.
class IoThreads {
 public:
  explicit IoThreads(int n) : guard_(IoContext().get_executor()) {
    IoContext().restart();
    for (int i = 0; i < n; ++i) threads_.emplace_back([] { IoContext().run(); });
  }
  ~IoThreads() {
    guard_.reset();
    IoContext().stop();
    for (auto& t : threads_) t.join();
  }

 private:
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

// JSON string form of a text, as a log field shows it.
inline std::string Quoted(std::string_view s) { return boost::json::serialize(boost::json::string(s)); }

// The descriptors in the process's registry right now.
inline std::set<int64_t> RegisteredFds() {
  std::set<int64_t> fds;
  for (auto& shard : model::ConnPool->cons) {
    std::shared_lock lock(shard.mux);
    if (!shard.cons) continue;
    for (const auto& [fd, conn] : *shard.cons) fds.insert(fd);
  }
  return fds;
}

// Moves the frozen monotonic clock on by d and runs the deadline sweep at the new time, as the periodic
// sweep would on its next turn.
inline void StepAndSweep(std::chrono::nanoseconds d) {
  SteadyClock::Advance(d);
  server::DeadlineSweeper::Instance().SweepAll(server::MonotonicNs());
}

// Many writers to one connection at once, on both kinds of callers: threads of their own and tasks on the
// loop, each writing `each` messages in its order (some large enough to be written in parts). Take()
// checks the frames as the client reads them: whole, and each writer's in order.
class WriterStorm {
 public:
  WriterStorm(int64_t fd, int threads, int tasks, int each) : each_(each), writers_(threads + tasks) {
    for (int w = 0; w < threads; ++w) threads_.emplace_back([this, fd, w] { Write(fd, w); });
    running_ = tasks;
    for (int w = threads; w < threads + tasks; ++w) {
      boost::asio::co_spawn(
          IoContext(),
          [this, fd, w]() -> boost::asio::awaitable<void> {
            Write(fd, w);
            --running_;
            co_return;
          },
          boost::asio::detached);
    }
  }
  // Waits for every writer: a task may still be counting after its last frame was read.
  ~WriterStorm() {
    for (auto& t : threads_) t.join();
    WaitFor([this] { return running_.load() == 0; }, 20s);
  }
  WriterStorm(const WriterStorm&) = delete;
  WriterStorm& operator=(const WriterStorm&) = delete;

  static std::string Message(int writer, int seq) {
    size_t pad = seq % 50 == 0 ? 70000 : seq % 7 == 0 ? 300 : size_t(seq % 100);
    return "w" + std::to_string(writer) + ":" + std::to_string(seq) + ":" +
           std::string(pad, char('a' + writer));
  }
  // One text frame's payload, as the client read it.
  void Take(const std::string& payload) {
    int w = std::stoi(payload.substr(1));
    int seq = std::stoi(payload.substr(payload.find(':') + 1));
    EXPECT_EQ(seq, next_[w]) << "writer " << w;
    EXPECT_EQ(payload, Message(w, seq));
    next_[w] = seq + 1;
    ++taken_;
  }
  bool AllTaken() const { return taken_ == each_ * writers_; }
  int taken() const { return taken_; }
  int failures() const { return failures_.load(); }

 private:
  void Write(int64_t fd, int w) {
    for (int s = 0; s < each_; ++s) failures_ += !server::WriteMsg(fd, Message(w, s)).Ok();
  }

  const int each_;
  const int writers_;
  std::vector<std::thread> threads_;
  std::atomic<int> running_{0};
  std::atomic<int> failures_{0};
  std::map<int, int> next_;  // writer -> next sequence number
  int taken_ = 0;
};

class GatewayTest : public testing::Test {
 protected:
  void SetUp() override {
    server::GatewayOptions limits;
    Configure(limits);
    // Every test starts from a service state of its own: an empty registry, group table and queues.
    service_ = std::make_unique<server::Service>(limits);
    db::RedisOptions opts;
    opts.host = redis_.host();
    service_->UseStores(db::RedisClient::Create(IoContext().get_executor(), opts),
                        std::make_shared<db::ByteCache>(db::NewByteCache(std::chrono::hours(1))));
    io_ = std::make_unique<IoThreads>(2);
    capture_ = std::make_unique<StdoutCapture>();
    listener_ = std::make_unique<server::Listener>(IoContext());
    ASSERT_TRUE(listener_->Listen(0).Ok());
    port_ = listener_->Port();
    accepting_ = boost::asio::co_spawn(IoContext(), listener_->Accept(), boost::asio::use_future);
  }

  void TearDown() override {
    listener_->Close();
    accepting_.wait();
    // Every connection a test opened has ended before the next test starts.
    bool drained = WaitFor([] { return server::DeadlineSweeper::Instance().Count() == 0; }, 20s);
    std::string out = capture_->Stop();
    if (HasFailure() || !drained) std::cout << "---- service log ----\n" << out << "---- end ----\n";
    EXPECT_TRUE(drained) << "connections still open after the test";
    io_.reset();
    listener_.reset();
    service_.reset();
  }

  // Tests shorten the limits here.
  virtual void Configure(server::GatewayOptions&) {}

  std::string Log() const { return capture_->Text(); }

  // Lines of the service log whose message is msg (a development-form entry: fields after the message).
  std::vector<std::string> Entries(const std::string& msg) const {
    std::vector<std::string> out;
    std::string text = Log();
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      std::string line = text.substr(start, end - start);
      size_t at = line.find("\t" + msg);
      if (at != std::string::npos) {
        size_t after = at + 1 + msg.size();
        if (after == line.size() || line[after] == '\t') out.push_back(line);
      }
      start = end + 1;
    }
    return out;
  }
  // Waits until at least n entries with message msg are logged; returns them.
  std::vector<std::string> WaitEntries(const std::string& msg, size_t n = 1,
                                       std::chrono::milliseconds limit = 10s) {
    WaitFor([&] { return Entries(msg).size() >= n; }, limit);
    return Entries(msg);
  }

  RedisServer redis_;
  std::unique_ptr<server::Service> service_;
  std::unique_ptr<IoThreads> io_;
  std::unique_ptr<StdoutCapture> capture_;
  std::unique_ptr<server::Listener> listener_;
  std::future<Error> accepting_;
  uint16_t port_ = 0;
};

}  // namespace kiv::test
