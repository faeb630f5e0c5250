#include "ws_conn.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

namespace kiv::bench {
namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto kTok = asio::as_tuple(asio::use_awaitable);
// Bounds both a single frame's payload and the sum of a message's fragments.
constexpr size_t kMaxMessage = 1 << 20;
constexpr size_t kMaxHeader = 8 << 10;

uint32_t NextMask() {
  // xorshift64: masking keys only need to vary, not to be secret, for a load client.
  thread_local uint64_t state = 0x9E3779B97F4A7C15ull ^ uint64_t(reinterpret_cast<uintptr_t>(&state));
  state ^= state << 13;
  state ^= state >> 7;
  state ^= state << 17;
  return uint32_t(state >> 16);
}

}  // namespace

namespace wsframe {

std::string Encode(uint8_t opcode, std::string_view payload, uint32_t mask) {
  std::string out;
  // 14 is the largest header: 2 fixed bytes, 8 of extended length and 4 of key.
  out.reserve(payload.size() + 14);
  out.push_back(char(0x80 | (opcode & 0x0f)));
  size_t n = payload.size();
  // The length takes the shortest of three forms, big-endian. A payload of 300 bytes gives 0xFE
  // (mask bit plus 126), then 0x01 0x2C.
  if (n < 126) {
    out.push_back(char(0x80 | n));
  } else if (n <= 0xffff) {
    out.push_back(char(0x80 | 126));
    out.push_back(char(n >> 8));
    out.push_back(char(n & 0xff));
  } else {
    out.push_back(char(0x80 | 127));
    for (int i = 7; i >= 0; --i) out.push_back(char((uint64_t(n) >> (8 * i)) & 0xff));
  }
  char key[4] = {char(mask >> 24), char(mask >> 16), char(mask >> 8), char(mask)};
  out.append(key, 4);
  for (size_t i = 0; i < n; ++i) out.push_back(char(payload[i] ^ key[i & 3]));
  return out;
}

// Nothing in buf or out changes until the whole frame is present, so after kNeedMore the caller
// can retry from the same offset with more bytes. A masked frame with 5 payload bytes reports size
// 2 + 4 + 5 = 11.
DecodeStatus Decode(char* buf, size_t len, size_t max_payload, Frame& out) {
  if (len < 2) return DecodeStatus::kNeedMore;
  auto b0 = uint8_t(buf[0]), b1 = uint8_t(buf[1]);
  if (b0 & 0x70) return DecodeStatus::kBad;  // no extension was negotiated
  uint8_t opcode = b0 & 0x0f;
  bool fin = b0 & 0x80;
  bool masked = b1 & 0x80;
  uint64_t n = b1 & 0x7f;
  size_t pos = 2;
  if (n == 126) {
    if (len < 4) return DecodeStatus::kNeedMore;
    n = (uint64_t(uint8_t(buf[2])) << 8) | uint8_t(buf[3]);
    pos = 4;
  } else if (n == 127) {
    if (len < 10) return DecodeStatus::kNeedMore;
    n = 0;
    for (int i = 0; i < 8; ++i) n = (n << 8) | uint8_t(buf[2 + i]);
    pos = 10;
  }
  bool control = opcode & 0x08;
  // Control frames may not be fragmented and carry at most 125 bytes, so the extended length forms
  // are ruled out for them.
  if (control && (!fin || n > 125)) return DecodeStatus::kBad;
  if ((opcode > 2 && opcode < 8) || opcode > 10) return DecodeStatus::kBad;
  // Checked before waiting for the payload, so an oversized length is refused without buffering
  // it, and before pos + n, which a huge 64-bit n could overflow.
  if (n > max_payload) return DecodeStatus::kBad;
  char key[4] = {};
  if (masked) {
    if (len < pos + 4) return DecodeStatus::kNeedMore;
    std::memcpy(key, buf + pos, 4);
    pos += 4;
  }
  if (len < pos + n) return DecodeStatus::kNeedMore;
  // Unmasking is an XOR in place; doing it before the length check above would flip the same bytes
  // back on a retry.
  if (masked) {
    for (size_t i = 0; i < n; ++i) buf[pos + i] ^= key[i & 3];
  }
  out.fin = fin;
  out.opcode = opcode;
  out.payload = std::string_view(buf + pos, size_t(n));
  out.size = pos + size_t(n);
  return DecodeStatus::kFrame;
}

std::string UpgradeRequest(std::string_view host, std::string_view path) {
  std::string r;
  r.reserve(200);
  r.append("GET ").append(path).append(" HTTP/1.1\r\nHost: ").append(host);
  r.append(
      "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
      "Sec-WebSocket-Version: 13\r\n\r\n");
  return r;
}

}  // namespace wsframe

WsConn::WsConn(asio::any_io_executor ex) : sock_(std::move(ex)), rbuf_(256) {}

WsConn::~WsConn() {
  error_code ec;
  sock_.close(ec);
}

// The coroutine keeps only references to target and source and a view of request, so the caller
// must keep all three alive until it completes.
asio::awaitable<std::optional<ErrorKind>> WsConn::Open(const tcp::endpoint& target,
                                                       const std::optional<asio::ip::address_v4>& source,
                                                       std::string_view request, Clock::duration timeout) {
  auto self = shared_from_this();
  error_code ec;
  sock_.open(tcp::v4(), ec);
  // Running out of descriptors is a limit of the local process or system, so it is reported apart
  // from a failed connect.
  if (ec) {
    co_return (ec == boost::system::errc::too_many_files_open ||
               ec == boost::system::errc::too_many_files_open_in_system)
        ? ErrorKind::kDescriptors
        : ErrorKind::kConnect;
  }
  // Leave the source port to connect(), which picks one free for this 4-tuple: thousands of connections
  // per source address then never run out of ports.
  if (source) {
    int one = 1;
    ::setsockopt(sock_.native_handle(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    sock_.bind(tcp::endpoint(*source, 0), ec);
    if (ec) {
      sock_.close(ec);
      co_return ErrorKind::kConnect;
    }
  }

  // The time limit closes the socket, which ends whichever step is under way.
  struct Watch {
    bool done = false;
    bool fired = false;
  };
  // Shared with the timer handler, which can still run after this coroutine's frame is gone.
  auto watch = std::make_shared<Watch>();
  asio::steady_timer timer(sock_.get_executor());
  timer.expires_after(timeout);
  timer.async_wait([self, watch](error_code e) {
    if (e || watch->done) return;
    watch->fired = true;
    error_code ignored;
    self->sock_.close(ignored);
  });
  auto finish = [&](std::optional<ErrorKind> r) {
    // Cancelling cannot recall a handler already queued as expired; done stops that one from
    // closing a connection that has just succeeded.
    watch->done = true;
    timer.cancel();
    if (r) {
      error_code ignored;
      sock_.close(ignored);
    }
    return r;
  };

  auto [cec] = co_await sock_.async_connect(target, kTok);
  if (cec) co_return finish(ErrorKind::kConnect);
  sock_.set_option(tcp::no_delay(true), ec);

  auto [wec, wn] = co_await asio::async_write(sock_, asio::buffer(request), kTok);
  // A timeout shows up here as a write error, so fired tells it apart from a real one.
  if (wec) co_return finish(watch->fired ? ErrorKind::kHandshake : ErrorKind::kWrite);

  size_t header_end = 0;
  for (;;) {
    std::string_view have(rbuf_.data(), rlen_);
    if (auto p = have.find("\r\n\r\n"); p != std::string_view::npos) {
      header_end = p + 4;
      break;
    }
    // The buffer doubles from 256, so it is full at 8192 bytes when this stops it from growing
    // further.
    if (rlen_ >= kMaxHeader) co_return finish(ErrorKind::kHandshake);
    auto rec = co_await ReadMore();
    if (rec) co_return finish(ErrorKind::kHandshake);
  }
  std::string_view status(rbuf_.data(), header_end);
  if (status.substr(0, 13) != "HTTP/1.1 101 ") co_return finish(ErrorKind::kHandshake);
  // The peer may send frames right behind its response; they move to the front for ReadLoop.
  std::memmove(rbuf_.data(), rbuf_.data() + header_end, rlen_ - header_end);
  rlen_ -= header_end;
  co_return finish(std::nullopt);
}

void WsConn::StampArrivals() {
  int on = 1;
  if (::setsockopt(sock_.native_handle(), SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) == 0) stamps_ = true;
}

namespace {

// The kernel's receive stamp among a read's control messages, on this client's steady clock. The stamp is
// on the wall clock: it is carried over by how long ago it was.
std::optional<WsConn::Clock::time_point> ReceiveStamp(msghdr& msg) {
  using Clock = WsConn::Clock;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS) continue;
    timespec stamp;
    std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
    auto wall = std::chrono::system_clock::now().time_since_epoch();
    auto ago = std::chrono::duration_cast<Clock::duration>(
        wall - (std::chrono::seconds(stamp.tv_sec) + std::chrono::nanoseconds(stamp.tv_nsec)));
    auto now = Clock::now();
    return now - std::clamp(ago, Clock::duration::zero(), now.time_since_epoch());
  }
  return std::nullopt;
}

}  // namespace

asio::awaitable<error_code> WsConn::ReadStamped() {
  for (;;) {
    iovec iov{rbuf_.data() + rlen_, rbuf_.size() - rlen_};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n = ::recvmsg(sock_.native_handle(), &msg, MSG_DONTWAIT);
    if (n > 0) {
      rlen_ += size_t(n);
      arrived_ = ReceiveStamp(msg);
      co_return error_code{};
    }
    if (n == 0) co_return asio::error::eof;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK)
      co_return error_code(errno, boost::system::system_category());
    auto [ec] = co_await sock_.async_wait(tcp::socket::wait_read, kTok);
    if (ec) co_return ec;
  }
}

asio::awaitable<error_code> WsConn::ReadMore() {
  if (rlen_ == rbuf_.size()) rbuf_.resize(rbuf_.size() * 2);
  if (stamps_) co_return co_await ReadStamped();
  auto [ec, n] =
      co_await sock_.async_read_some(asio::buffer(rbuf_.data() + rlen_, rbuf_.size() - rlen_), kTok);
  rlen_ += n;
  co_return ec;
}

void WsConn::SendText(std::string_view payload) { Queue(0x1, payload); }

void WsConn::Queue(uint8_t opcode, std::string_view payload) {
  // Frames queued after a close or failure are dropped silently.
  if (!open() || failure_) return;
  outbox_ += wsframe::Encode(opcode, payload, NextMask());
  if (!writing_) StartWrite();
}

void WsConn::StartWrite() {
  writing_ = true;
  // The bytes being written must stay put until the handler runs, while Queue may reallocate
  // outbox_. Frames queued during a write leave together in the next one.
  inflight_.swap(outbox_);
  outbox_.clear();
  asio::async_write(sock_, asio::buffer(inflight_), [self = shared_from_this()](error_code ec, size_t) {
    self->writing_ = false;
    self->inflight_.clear();
    if (ec) {
      // A write cut short by Close() is not a failure.
      if (!self->closing_) self->Fail(ErrorKind::kWrite);
      return;
    }
    if (!self->outbox_.empty() && self->open()) self->StartWrite();
  });
}

void WsConn::Fail(ErrorKind kind) {
  // The first cause wins; closing the socket then ends a pending read, which lets ReadLoop report
  // it.
  if (!failure_) failure_ = kind;
  error_code ec;
  sock_.close(ec);
}

void WsConn::Close() {
  // Set before the socket closes so the resulting read and write errors count as a deliberate end.
  closing_ = true;
  error_code ec;
  sock_.close(ec);
}

asio::awaitable<std::optional<ErrorKind>> WsConn::ReadLoop(MessageFn on_message) {
  auto self = shared_from_this();
  std::string fragments;
  bool in_fragment = false;
  bool fragment_text = false;
  for (;;) {
    size_t off = 0;
    // Decode everything buffered before reading, since Open may have left whole frames behind. off
    // advances past each frame, so the remainder is moved only once per batch.
    for (;;) {
      wsframe::Frame f;
      auto st = wsframe::Decode(rbuf_.data() + off, rlen_ - off, kMaxMessage, f);
      if (st == wsframe::DecodeStatus::kNeedMore) break;
      if (st == wsframe::DecodeStatus::kBad) {
        Fail(ErrorKind::kBadFrame);
        co_return failure_;
      }
      off += f.size;
      switch (f.opcode) {
        case 0x1:
        case 0x2:
          if (in_fragment) {
            Fail(ErrorKind::kBadFrame);
            co_return failure_;
          }
          if (f.fin) {
            // The payload points into rbuf_, so the callback must copy what it wants to keep.
            on_message(f.payload, f.opcode == 0x1);
          } else {
            in_fragment = true;
            fragment_text = f.opcode == 0x1;
            fragments.assign(f.payload);
          }
          break;
        case 0x0:
          // A continuation needs a started message. Control frames may arrive between fragments,
          // as their cases leave this state alone.
          if (!in_fragment || fragments.size() + f.payload.size() > kMaxMessage) {
            Fail(ErrorKind::kBadFrame);
            co_return failure_;
          }
          fragments.append(f.payload);
          if (f.fin) {
            in_fragment = false;
            on_message(fragments, fragment_text);
          }
          break;
        case 0x9:
          // A pong echoes the ping's payload; Encode copies it before the buffer is reused.
          Queue(0xA, f.payload);
          break;
        case 0xA:
          break;
        case 0x8:
          if (closing_) co_return std::nullopt;
          Fail(ErrorKind::kPeerClosed);
          co_return failure_;
      }
      // The callback may have called Close(), or a queued write may have failed, so stop before
      // decoding further frames.
      if (closing_) co_return std::nullopt;
      if (failure_) co_return failure_;
    }
    if (off > 0) {
      std::memmove(rbuf_.data(), rbuf_.data() + off, rlen_ - off);
      rlen_ -= off;
    }
    auto ec = co_await ReadMore();
    // These flags come before ec because closing the socket locally also fails the read; a write
    // failure thus stays kWrite instead of becoming kRead.
    if (closing_) co_return std::nullopt;
    if (failure_) co_return failure_;
    if (ec) {
      Fail(ec == asio::error::eof ? ErrorKind::kPeerClosed : ErrorKind::kRead);
      co_return failure_;
    }
  }
}

}  // namespace kiv::bench
