#include "server/conn.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <mutex>
#include <system_error>

#include "common/base/steady_timer.h"
#include "common/ws/frame.h"

namespace kiv::server {

namespace {

Slot<GatewayOptions> options_slot;
Slot<DeadlineSweeper> sweeper_slot;
Slot<GatewayState> state_slot;

}  // namespace

GatewayOptions& Gateway() { return *options_slot; }
GatewayState* GatewayNow() { return state_slot.operator->(); }
GatewayMetrics* GatewayStats() {
  GatewayState* g = GatewayNow();
  return g ? &g->metrics : nullptr;
}

GatewayMetrics::Upgrade GatewayMetrics::UpgradeOf(int status) {
  switch (status) {
    case 101:
      return k101;
    case 401:
      return k401;
    case 405:
      return k405;
    case 426:
      return k426;
    case 431:
      return k431;
    case 505:
      return k505;
    default:
      return k400;
  }
}

GatewayState::GatewayState(GatewayOptions opts)
    : options(opts),
      sources(opts.max_conns_per_source),
      accepts(opts.accept_rate),
      tokens(opts.token_secret_file),
      tls(opts.tls_cert_file, opts.tls_key_file),
      bind_state_(state_slot, *this),
      bind_options_(options_slot, options),
      bind_sweeper_(sweeper_slot, sweeper) {}

int64_t MonotonicNs() { return SteadyClock::NowNs(); }

// Frames waiting behind the write in flight. front_off bytes of the first frame are already written.
struct WsConn::Outbox {
  std::deque<std::string> frames;
  size_t front_off = 0;
};

WsConn::WsConn(Socket socket, SslPtr tls)
    : socket_(std::move(socket)), fd_(socket_.native_handle()), tls_(tls != nullptr) {
  out_.Lock()->tls = std::move(tls);
  boost::system::error_code ec;
  // User-level non-blocking mode is set once here, so that no later operation has to change the socket's
  // state while another thread may be starting one.
  socket_.non_blocking(true, ec);
}

WsConn::~WsConn() {
  boost::system::error_code ec;
  if (!out_.Lock()->closed) {
    if (GatewayState* g = GatewayNow()) g->sources.Release(fd_);
    socket_.close(ec);
  }
}

Error WsConn::WriteText(std::string_view msg) {
  uint8_t head[ws::kMaxHeaderSize];
  size_t h = ws::EncodeFrameHeader(ws::Opcode::kText, msg.size(), head);
  return Send(std::string_view(reinterpret_cast<const char*>(head), h), msg);
}

Error WsConn::WriteRaw(std::string_view bytes) { return Send(bytes, {}); }

Error WsConn::Failure(const Out& out) {
  if (out.closed) return Error("use of closed network connection");
  switch (out.abort) {
    case AbortReason::kNone:
      return Error();
    case AbortReason::kTimeout:
      return Error("i/o timeout");
    case AbortReason::kOutboundFull:
      return Error("outbound queue over " + std::to_string(Gateway().outbound_limit) + " bytes");
    case AbortReason::kWriteStalled:
      return Error("write made no progress for " + std::to_string(Gateway().write_stall_timeout.count()) +
                   " ms");
    case AbortReason::kWriteFailed:
      return Error("write: " + std::system_category().message(out.write_errno));
    case AbortReason::kDrained:
      return Error("instance shutting down");
  }
  return Error();
}

Error WsConn::Send(std::string_view head, std::string_view payload) {
  auto out = out_.Lock();
  if (Error err = Failure(*out)) return err;
  if (!out->tls) return Push(*out, head, payload);
  // Sealed and queued under one hold of the lock: records must leave in the order they were sealed.
  std::string sealed;
  if (Error err = TlsSeal(out->tls.get(), head, payload, sealed)) {
    // The session cannot go on; its reader ends the connection with this write's failure.
    out->write_errno = EIO;
    Abort(*out, AbortReason::kWriteFailed);
    return err;
  }
  return Push(*out, sealed, {});
}

TlsRead WsConn::ReadTls(char* buf, size_t cap) {
  auto out = out_.Lock();
  if (out->closed || !out->tls) return {TlsRead::kEnd, 0, "use of closed network connection"};
  std::string answer;  // handshake messages and alerts
  TlsRead r = TlsReadSome(out->tls.get(), buf, cap, answer);
  if (!answer.empty() && Failure(*out).Ok()) (void)Push(*out, answer, {});
  return r;
}

Error WsConn::Push(Out& locked, std::string_view head, std::string_view payload) {
  const size_t total = head.size() + payload.size();
  Out* out = &locked;
  if (!out->outbox) {
    // Nothing in flight: hand the frame to the kernel now; only what it does not take is queued.
    iovec iov[2] = {{const_cast<char*>(head.data()), head.size()},
                    {const_cast<char*>(payload.data()), payload.size()}};
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = payload.empty() ? 1 : 2;
    ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        out->write_errno = errno;
        Abort(*out, AbortReason::kWriteFailed);
        return Failure(*out);
      }
      n = 0;
    }
    if (size_t(n) == total) return Error();
    out->outbox = std::make_unique<Outbox>();
    std::string rest;
    rest.reserve(total - size_t(n));
    if (size_t(n) < head.size()) {
      rest.append(head.substr(size_t(n)));
      rest.append(payload);
    } else {
      rest.append(payload.substr(size_t(n) - head.size()));
    }
    out->queued = uint32_t(rest.size());
    out->outbox->frames.push_back(std::move(rest));
    StartWrite(*out);
    return Error();
  }
  // A frame bigger than the bound is taken when nothing else waits, so one large message alone never
  // ends a connection; a queue that keeps growing does.
  if (out->queued + total > Gateway().outbound_limit) {
    Abort(*out, AbortReason::kOutboundFull);
    return Failure(*out);
  }
  std::string frame;
  frame.reserve(total);
  frame.append(head);
  frame.append(payload);
  out->outbox->frames.push_back(std::move(frame));
  out->queued += uint32_t(total);
  return Error();
}

namespace {

// Up to this many queued frames leave in one gathered write; unused slots are empty buffers.
constexpr size_t kGather = 16;

}  // namespace

// Called with out_ held.
void WsConn::StartWrite(Out& out) {
  std::array<boost::asio::const_buffer, kGather> bufs;
  size_t i = 0;
  for (auto it = out.outbox->frames.begin(); it != out.outbox->frames.end() && i < kGather; ++it, ++i) {
    std::string_view f = *it;
    if (i == 0) f.remove_prefix(out.outbox->front_off);
    bufs[i] = boost::asio::const_buffer(f.data(), f.size());
  }
  write_deadline_.store(MonotonicNs() + std::chrono::nanoseconds(Gateway().write_stall_timeout).count(),
                        std::memory_order_relaxed);
  // The handler keeps the connection alive while the write is in flight.
  socket_.async_write_some(bufs, [self = shared_from_this()](const boost::system::error_code& ec, size_t n) {
    self->OnWritten(ec, n);
  });
}

void WsConn::OnWritten(const boost::system::error_code& ec, size_t n) {
  auto out = out_.Lock();
  if (out->closed || !out->outbox) return;
  if (ec) {
    out->write_errno = ec.value();
    Abort(*out, AbortReason::kWriteFailed);
    out->outbox.reset();
    out->queued = 0;
    write_deadline_.store(0, std::memory_order_relaxed);
    return;
  }
  out->queued -= uint32_t(n);
  Outbox& box = *out->outbox;
  while (n > 0) {
    size_t left = box.frames.front().size() - box.front_off;
    if (n < left) {
      box.front_off += n;
      break;
    }
    n -= left;
    box.frames.pop_front();
    box.front_off = 0;
  }
  if (box.frames.empty()) {
    out->outbox.reset();
    write_deadline_.store(0, std::memory_order_relaxed);
    return;
  }
  StartWrite(*out);
}

// Called with out_ held.
void WsConn::Abort(Out& out, AbortReason why) {
  if (out.closed) return;
  if (out.abort == AbortReason::kNone) out.abort = why;
  // A connection ended for its own silence or for a drain has nothing stuck in its queue: its last bytes
  // (a close frame) are still delivered.
  if (why != AbortReason::kTimeout && why != AbortReason::kDrained) {
    const linger reset{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  }
  // A silent connection's reader is only woken: its peer learns of the end when the departure has run and
  // the connection closes, as after any failed read.
  ::shutdown(fd_, why == AbortReason::kTimeout ? SHUT_RD : SHUT_RDWR);
}

void WsConn::Abort(AbortReason why) { Abort(*out_.Lock(), why); }

std::string WsConn::AbortText() {
  auto out = out_.Lock();
  if (out->abort == AbortReason::kNone) return {};
  return Failure(*out).Text();
}

AbortReason WsConn::Aborted() { return out_.Lock()->abort; }

void WsConn::Drain() {
  if (draining_.exchange(true, std::memory_order_relaxed)) return;
  (void)WriteRaw(ws::EncodeCloseFrame(1001, "going away"));
}

void WsConn::Close() {
  auto out = out_.Lock();
  if (out->closed) return;
  // Before the descriptor goes: the next connection may be given the same number.
  if (GatewayState* g = GatewayNow()) g->sources.Release(fd_);
  // A TLS peer tells an orderly end from a cut connection by our close_notify. It is sent only when
  // nothing is queued before it (it must be the last record) and the connection was not aborted (the
  // socket is shut down then); a socket that does not take it at once goes without, as before.
  if (out->tls && out->abort == AbortReason::kNone && !out->outbox) {
    std::string alert;
    TlsCloseNotify(out->tls.get(), alert);
    if (!alert.empty()) (void)::send(fd_, alert.data(), alert.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  }
  // Closing first takes any write in flight off the reactor, so its buffers are no longer read.
  boost::system::error_code ec;
  socket_.close(ec);
  out->closed = true;
  out->outbox.reset();
  out->queued = 0;
  write_deadline_.store(0, std::memory_order_relaxed);
  read_deadline_.store(0, std::memory_order_relaxed);
}

bool WsConn::DisarmReadDeadline(int64_t now_ns) {
  int64_t d = read_deadline_.exchange(0, std::memory_order_relaxed);
  return d != kFired && (d == 0 || now_ns < d);
}

void WsConn::Sweep(int64_t now_ns) {
  int64_t d = read_deadline_.load(std::memory_order_relaxed);
  if (d > 0 && d <= now_ns && read_deadline_.compare_exchange_strong(d, kFired, std::memory_order_relaxed)) {
    Abort(AbortReason::kTimeout);
  }
  int64_t w = write_deadline_.load(std::memory_order_relaxed);
  if (w > 0 && w <= now_ns && write_deadline_.compare_exchange_strong(w, 0, std::memory_order_relaxed)) {
    Abort(AbortReason::kWriteStalled);
  }
}

DeadlineSweeper::~DeadlineSweeper() { ended_->store(true, std::memory_order_release); }

DeadlineSweeper& DeadlineSweeper::Instance() { return *sweeper_slot; }

void DeadlineSweeper::Track(WsConn* c) {
  Part& p = parts_[size_t(c->fd_) % kParts];
  std::lock_guard lock(p.mu);
  c->prev_ = nullptr;
  c->next_ = p.head;
  if (p.head) p.head->prev_ = c;
  p.head = c;
}

void DeadlineSweeper::Untrack(WsConn* c) {
  Part& p = parts_[size_t(c->fd_) % kParts];
  std::lock_guard lock(p.mu);
  if (c->prev_)
    c->prev_->next_ = c->next_;
  else if (p.head == c)
    p.head = c->next_;
  if (c->next_) c->next_->prev_ = c->prev_;
  c->prev_ = c->next_ = nullptr;
}

void DeadlineSweeper::SweepAll(int64_t now_ns) {
  for (Part& p : parts_) {
    // A connection leaves the list only under this lock, so it is alive while it is visited.
    std::lock_guard lock(p.mu);
    for (WsConn* c = p.head; c != nullptr; c = c->next_) c->Sweep(now_ns);
  }
}

size_t DeadlineSweeper::Count() {
  size_t n = 0;
  for (Part& p : parts_) {
    std::lock_guard lock(p.mu);
    for (WsConn* c = p.head; c != nullptr; c = c->next_) ++n;
  }
  return n;
}

std::vector<std::shared_ptr<WsConn>> DeadlineSweeper::Snapshot() {
  std::vector<std::shared_ptr<WsConn>> out;
  for (Part& p : parts_) {
    std::lock_guard lock(p.mu);
    for (WsConn* c = p.head; c != nullptr; c = c->next_) {
      if (auto held = c->weak_from_this().lock()) out.push_back(std::move(held));
    }
  }
  return out;
}

namespace {

// The sweep runs often enough that a deadline is enforced within an eighth of the shortest limit.
std::chrono::milliseconds SweepPeriod() {
  const auto& o = Gateway();
  auto shortest = std::min({o.read_timeout, o.handshake_timeout, o.write_stall_timeout});
  return std::clamp(shortest / 8, std::chrono::milliseconds(5), std::chrono::milliseconds(250));
}

boost::asio::awaitable<void> SweepLoop(DeadlineSweeper& sweeper, std::shared_ptr<std::atomic<bool>> ended) {
  kiv::SteadyTimer timer(co_await boost::asio::this_coro::executor);
  for (;;) {
    timer.expires_after(SweepPeriod());
    auto [ec] = co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    // A loop that outlives its sweeper (a test's service, gone while its io_context runs on) ends here.
    if (ec || ended->load(std::memory_order_acquire)) co_return;
    sweeper.SweepAll(MonotonicNs());
  }
}

}  // namespace

void DeadlineSweeper::Start(boost::asio::io_context::executor_type ex) {
  if (started_.exchange(true)) return;
  boost::asio::co_spawn(ex, SweepLoop(*this, ended_), boost::asio::detached);
}

}  // namespace kiv::server
