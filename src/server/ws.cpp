#include "server/ws.h"

#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <exception>
#include <system_error>

#include "common/base/clock.h"
#include "common/base/steady_timer.h"
#include "common/ws/frame.h"
#include "common/ws/handshake.h"
#include "logic/report.h"
#include "model/conn.h"
#include "server/handler.h"
#include "server/receiver.h"
#include "server/task.h"
#include "util/log.h"

namespace kiv::server {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// Text messages a reader handles in a row without starting a task (and so without yielding the thread).
constexpr uint8_t kDirectBurst = 16;

// Reads land in a buffer of the thread that runs them; a connection keeps only the bytes of a frame that
// is not complete yet, so an idle connection holds no read buffer at all.
constexpr size_t kReadChunk = 64 * 1024;

char* ThreadBuffer() {
  thread_local std::unique_ptr<char[]> buf(new char[kReadChunk]);
  return buf.get();
}

int64_t After(std::chrono::milliseconds d) { return MonotonicNs() + std::chrono::nanoseconds(d).count(); }

enum class Got { kBytes, kWouldBlock, kEnd };

// One non-blocking read into the calling thread's buffer. kEnd: the read failed for good, failure says
// why (an abort's own reason comes first: the shutdown that carried it out looks like an end of stream).
// drained: the read took less than it could, so the socket held nothing more at that moment.
Got ReadSome(WsConn& conn, std::string_view& bytes, std::string& failure, bool& drained) {
  char* buf = ThreadBuffer();
  if (conn.Tls()) {
    // OpenSSL reads a record at a time, so a read says nothing of what is left in the socket: the caller
    // reads again until the session wants more from a socket that has nothing.
    TlsRead r = conn.ReadTls(buf, kReadChunk);
    drained = false;
    if (r.kind == TlsRead::kBytes) {
      bytes = std::string_view(buf, r.n);
      return Got::kBytes;
    }
    if (r.kind == TlsRead::kWouldBlock) return Got::kWouldBlock;
    failure = conn.AbortText();
    if (failure.empty()) failure = std::move(r.failure);
    return Got::kEnd;
  }
  for (;;) {
    ssize_t n = ::recv(int(conn.Fd()), buf, kReadChunk, MSG_DONTWAIT);
    if (n > 0) {
      bytes = std::string_view(buf, size_t(n));
      drained = size_t(n) < kReadChunk;
      return Got::kBytes;
    }
    int err = n < 0 ? errno : 0;
    if (err == EINTR) continue;
    if (err == EAGAIN || err == EWOULDBLOCK) return Got::kWouldBlock;
    failure = conn.AbortText();
    if (failure.empty()) failure = err == 0 ? "EOF" : "read: " + std::system_category().message(err);
    return Got::kEnd;
  }
}

void CountUpgrade(GatewayMetrics::Upgrade outcome) {
  if (GatewayMetrics* m = GatewayStats()) m->upgrades[outcome].Inc();
}

// With node tokens on, an upgrade that passed the protocol's checks must also carry a valid token: its
// claims go to bearer, or result becomes the 401 answer. Refusals are counted, and logged at most once a
// second per reason, since anyone who can reach the port can cause them at any rate.
void CheckToken(const ws::HandshakeRequest& req, ws::HandshakeResult& result,
                std::unique_ptr<Bearer>& bearer) {
  GatewayState* g = GatewayNow();
  if (g == nullptr || !g->tokens.On() || !result.Accepted()) return;
  const int64_t now = Clock::NowUnix();
  auth::Verdict v = g->tokens.Check(req.authorization, req.target, now);
  if (!v.refusal) {
    g->metrics.tokens_accepted[v.signed_with == auth::SignedWith::kCurrent ? 0 : 1].Inc();
    bearer = std::make_unique<Bearer>(Bearer{std::move(v.claims)});
    return;
  }
  auto& refused = g->metrics.token_refusals[size_t(*v.refusal)];
  refused.Inc();
  std::string_view text = auth::RefusalText(*v.refusal);
  if (g->tokens.RefusalLog(*v.refusal).Allow(now)) {
    util::Glog().Warnw("upgrade refused", "reason", text, "refused_total", refused.Value());
  }
  result = ws::Unauthorized(text, *v.refusal != auth::Refusal::kMissing);
}

// Answers a complete request head. True when the connection is upgraded; held then takes the bytes that
// followed the head, and bearer the token's claims when tokens are on.
bool Answer(WsConn& conn, const ws::RequestReader& reader, std::string& held,
            std::unique_ptr<Bearer>& bearer) {
  ws::HandshakeResult result = ws::CheckHandshake(reader.Request());
  CheckToken(reader.Request(), result, bearer);
  CountUpgrade(GatewayMetrics::UpgradeOf(result.status));
  conn.DisarmReadDeadline(MonotonicNs());
  Error err = conn.WriteRaw(result.response);
  if (!result.Accepted()) {
    // Token refusals were logged (sparingly) where they were decided.
    if (result.status != 401) util::Glog().Errorw("upgrade error", "error", result.failure);
    return false;
  }
  if (err) {
    util::Glog().Errorw("upgrade error", "error", err);
    return false;
  }
  held.assign(reader.Rest());
  return true;
}

// Feeds bytes to the request reader. True when the handshake is over, upgraded or not.
bool HandshakeStep(WsConn& conn, ws::RequestReader& reader, std::string_view bytes, std::string& held,
                   bool& upgraded, std::unique_ptr<Bearer>& bearer) {
  switch (reader.Feed(bytes)) {
    case ws::RequestReader::State::kNeedMore:
      return false;
    case ws::RequestReader::State::kTooLarge:
      CountUpgrade(GatewayMetrics::k431);
      (void)conn.WriteRaw(ws::RequestReader::TooLargeResponse());
      break;
    case ws::RequestReader::State::kBad:
      CountUpgrade(GatewayMetrics::k400);
      (void)conn.WriteRaw(ws::RequestReader::BadRequestResponse());
      break;
    case ws::RequestReader::State::kDone:
      upgraded = Answer(conn, reader, held, bearer);
      break;
  }
  return true;
}

using Step = ws::MessageDecoder::Step;

// Decodes from bytes[off...] until a message, a failure or an unfinished frame; control frames are
// answered on the way, through the same queue as every other frame of the connection.
Step Decode(WsConn& conn, ws::MessageDecoder& decoder, std::string_view bytes, size_t& off) {
  for (;;) {
    Step s = decoder.Next(bytes.substr(off));
    off += s.consumed;
    if (s.kind == Step::kReply) {
      (void)conn.WriteRaw(s.data);
      continue;
    }
    // A connection being drained has sent its close frame already; the peer's answer ends it silently.
    if (s.kind == Step::kFail && !s.data.empty() && !conn.Draining()) (void)conn.WriteRaw(s.data);
    return s;
  }
}

// Keeps held small while waiting: nothing at all when no frame is open.
void TrimHeld(std::string& held, size_t& held_off) {
  if (held_off > 0) {
    held.erase(0, held_off);
    held_off = 0;
  }
  if (held.empty()) {
    std::string().swap(held);
  } else if (held.capacity() > 2 * held.size() + 64) {
    held.shrink_to_fit();
  }
}

std::string ExceptionText(const std::exception_ptr& ep) {
  try {
    std::rethrow_exception(ep);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

void LogHandleError(const Error& err) {
  if (err) util::Glog().Errorw("handle client error", "error", err);
}

// A registered connection's reader between waits. This is what an idle connection costs beyond its
// socket, so it is kept small and holds no buffer unless a frame is half read.
class Reader {
 public:
  // kDispatch stays inside the reader: a whole message is ready for Dispatch.
  enum class Next : uint8_t { kWait, kHandleText, kEnd, kDispatch };

  // early holds bytes that arrived right behind the request head; drained says the read that took them
  // emptied the socket.
  Reader(std::shared_ptr<WsConn> conn, std::string early, bool drained, std::unique_ptr<Bearer> bearer)
      : conn_(std::move(conn)),
        decoder_(Gateway().max_message),
        held_(std::move(early)),
        bearer_(std::move(bearer)),
        drained_(drained),
        call_(conn_->socket().get_executor()) {}

  // What a connection keeps while it waits between messages with nothing half read: the rest of a
  // reader is rebuilt when bytes come.
  struct Dormant {
    std::shared_ptr<WsConn> conn;
    std::unique_ptr<Bearer> bearer;
  };
  // The wait for the next message began before the reader slept, so its deadline stays as it was set.
  explicit Reader(Dormant d) : Reader(std::move(d.conn), {}, false, std::move(d.bearer)) { armed_ = true; }

  // True when the reader holds nothing but its connection and bearer: between messages, nothing held,
  // nothing in flight.
  bool CanSleep() const { return held_.empty() && decoder_.Idle() && failure_.empty(); }
  Dormant Sleep() && { return Dormant{std::move(conn_), std::move(bearer_)}; }

  void Register() {
    model::ConnPool->Connect(conn_);
    if (GatewayMetrics* m = GatewayStats()) m->open.Add(1);
  }

  // Reads and decodes without waiting until the socket has nothing more (kWait), a text message is ready
  // for HandleText in call() (kHandleText), or the read has failed (kEnd). Control frames are answered
  // and binary messages handled on the way.
  Next Pump() {
    try {
      Step message;
      for (;;) {
        if (bearer_ && bearer_->mismatches >= kMaxMismatchedReports) {
          return Fail("token: " + std::to_string(bearer_->mismatches) + " reports for another node");
        }
        if (Next next = NextMessage(message); next != Next::kDispatch) return next;
        if (Dispatch(message)) return Next::kHandleText;
      }
    } catch (const std::exception& e) {
      return Fail(e.what());
    }
  }

  void Handled() { LogHandleError(call_.error ? Error(ExceptionText(call_.error)) : call_.value); }

  Next Fail(std::string why) {
    failure_ = std::move(why);
    return Next::kEnd;
  }

  // The read has failed: log it, leave the registry, and prepare the departure in call().
  void Depart() {
    util::Glog().Errorw("read client error", "error", failure_);
    if (GatewayMetrics* m = GatewayStats()) {
      m->open.Add(-1);
      m->ends[EndCause()].Inc();
    }
    model::ConnPool->Remove(conn_->Fd());
    call_.Arm(logic::DisConnect(conn_->Fd()));
  }

  void Close() {
    DeadlineSweeper::Instance().Untrack(conn_.get());
    conn_->Close();
  }

  Spawned<Error>& call() { return call_; }
  Socket& socket() { return conn_->socket(); }

 private:
  // Why the connection ended, from its failure's text and the reason it was aborted for, if it was.
  GatewayMetrics::End EndCause() {
    switch (conn_->Aborted()) {
      case AbortReason::kTimeout:
        return GatewayMetrics::kReadDeadline;
      case AbortReason::kOutboundFull:
        return GatewayMetrics::kOutboxFull;
      case AbortReason::kWriteStalled:
        return GatewayMetrics::kWriteStall;
      case AbortReason::kWriteFailed:
        return GatewayMetrics::kWriteFailed;
      case AbortReason::kDrained:
        return GatewayMetrics::kDrained;
      case AbortReason::kNone:
        break;
    }
    if (conn_->Draining()) return GatewayMetrics::kDrained;
    std::string_view f = failure_;
    if (f == "i/o timeout") return GatewayMetrics::kReadDeadline;
    if (f.starts_with("ws closed:")) return GatewayMetrics::kCloseFrame;
    if (f.starts_with("token:")) return GatewayMetrics::kTokenMismatch;
    if (f.starts_with("ws:")) return GatewayMetrics::kProtocolError;
    if (f == "EOF" || f.starts_with("read: ")) return GatewayMetrics::kPeerGone;
    return GatewayMetrics::kOtherEnd;
  }

  // Read and decode: the next whole message into message (kDispatch), or why there is none: the socket
  // has nothing more for now (kWait) or the connection is over (kEnd). The message's read deadline is set
  // when the wait for it begins and must still hold when it is complete.
  Next NextMessage(Step& message) {
    if (!armed_) {
      conn_->ArmReadDeadline(After(Gateway().read_timeout));
      armed_ = true;
    }
    message = Decode(*conn_, decoder_, held_, held_off_);
    while (message.kind == Step::kNeedMore) {
      // After a read that emptied the socket, a read that would only find it empty is skipped: the wait
      // notices bytes that came since (the socket's readiness is edge-triggered).
      if (drained_) {
        drained_ = false;
        TrimHeld(held_, held_off_);
        return Next::kWait;
      }
      std::string_view bytes;
      Got got = ReadSome(*conn_, bytes, failure_, drained_);
      if (got == Got::kEnd) return Next::kEnd;
      if (got == Got::kWouldBlock) {
        TrimHeld(held_, held_off_);
        return Next::kWait;
      }
      if (conn_->ReadDeadlinePassed(MonotonicNs())) return Fail("i/o timeout");
      message = TakeBytes(bytes);
    }
    if (message.kind == Step::kFail) return Fail(std::move(message.error));
    armed_ = false;
    if (!conn_->DisarmReadDeadline(MonotonicNs())) return Fail("i/o timeout");
    return Next::kDispatch;
  }

  // Dispatch: a message to its handler. True when a text message waits for HandleText in call().
  bool Dispatch(Step& message) {
    util::Glog().Infow("read msg", "msg", log::Body{message.data});
    if (message.opcode != ws::Opcode::kText) {
      if (GatewayMetrics* m = GatewayStats()) m->messages[GatewayMetrics::kBinary].Inc();
      LogHandleError(HandleTextMsg(message.data, conn_->Fd()));
      return false;
    }
    // A handler that cannot wait runs right here: no task to start and resume per message. Every
    // kDirectBurst-th message still goes through a task, which lets other connections run.
    if (++direct_ < kDirectBurst) {
      if (std::optional<Error> done = HandleTextNow(message.data, conn_->Fd(), bearer_.get())) {
        LogHandleError(*done);
        return false;
      }
    }
    direct_ = 0;
    call_.Arm(HandleText(std::move(message.data), conn_->Fd(), bearer_.get()));
    return true;
  }

  // Fresh bytes are decoded straight from the thread's buffer when nothing is held; whatever is left
  // (the rest after a message, or an unfinished frame) is copied into held_ before any wait.
  Step TakeBytes(std::string_view bytes) {
    if (held_off_ > 0) {
      held_.erase(0, held_off_);
      held_off_ = 0;
    }
    if (held_.empty()) {
      size_t off = 0;
      Step s = Decode(*conn_, decoder_, bytes, off);
      held_.assign(bytes.substr(off));
      return s;
    }
    held_.append(bytes);
    return Decode(*conn_, decoder_, held_, held_off_);
  }

  std::shared_ptr<WsConn> conn_;
  ws::MessageDecoder decoder_;
  std::string held_;  // bytes read and not decoded yet, from held_off_ on
  size_t held_off_ = 0;
  std::unique_ptr<Bearer> bearer_;  // with node tokens only; outlives every handling (call_ is awaited)
  bool armed_ = false;              // the deadline of the message being read is set
  bool drained_ = false;            // the last read emptied the socket
  uint8_t direct_ = 0;              // text messages handled in a row without a task
  std::string failure_;
  Spawned<Error> call_;  // the one asio coroutine this task awaits at a time
};

// The reader task. Every path out leaves the registry, departs and closes, once and in that order. The
// reader is taken by value: a parameter is the frame's only copy of it. woke is the error of the wait the
// reader slept through, if it slept.
DetachedTask RunReader(Reader reader, boost::system::error_code woke = {});

// Ends the reader's task and waits for the next bytes with only what a sleeping reader keeps: an idle
// connection then costs no task frame, just the pending wait. The wait's handler starts a new task.
void SleepUntilReadable(Reader&& reader) {
  Socket& socket = reader.socket();
  socket.async_wait(
      boost::asio::socket_base::wait_read,
      boost::asio::bind_allocator(ExactAllocator<void>(),
                                  [d = std::move(reader).Sleep()](boost::system::error_code ec) mutable {
                                    RunReader(Reader(std::move(d)), ec).Start();
                                  }));
}

DetachedTask RunReader(Reader reader, boost::system::error_code woke) {
  Spawned<Error>& call = reader.call();  // awaited through a name: g++ 12 would copy a call's result
  try {
    for (boost::system::error_code ec = woke; !ec;) {
      Reader::Next next = reader.Pump();
      if (next == Reader::Next::kEnd) break;
      if (next == Reader::Next::kHandleText) {
        co_await call;
        reader.Handled();
        continue;
      }
      if (reader.CanSleep()) {
        SleepUntilReadable(std::move(reader));
        co_return;
      }
      WaitReadable<Socket> readable{reader.socket()};
      if ((ec = co_await readable)) reader.Fail("read: " + ec.message());
    }
    if (woke) reader.Fail("read: " + woke.message());
  } catch (const std::exception& e) {
    reader.Fail(e.what());
  }
  reader.Depart();
  co_await call;
  reader.Close();
}

// A TLS handshake that failed (a plain-text client, an old protocol version, a scanner): counted, and
// logged at most once a second, since anyone who reaches the port can cause it at any rate.
void CountTlsFailure(const std::string& failure) {
  GatewayState* g = GatewayNow();
  if (g == nullptr) return;
  g->metrics.tls_handshake_failures.Inc();
  if (!g->tls_failure_log.Allow(Clock::NowUnix())) return;
  util::Glog().Warnw("tls handshake failed", "error", failure, "failures_total",
                     g->metrics.tls_handshake_failures.Value());
}

// The handshake task of an accepted connection; on success it hands the connection to a reader task.
DetachedTask RunHandshake(std::shared_ptr<WsConn> conn) {
  // Armed before it is tracked: a connection the sweeper can see always has its deadline.
  conn->ArmReadDeadline(After(Gateway().handshake_timeout));
  DeadlineSweeper::Instance().Track(conn.get());
  std::string held;  // the bytes after the request head
  std::string failure;
  bool upgraded = false;
  std::unique_ptr<Bearer> bearer;
  auto request = std::make_unique<ws::RequestReader>(Gateway().header_limit);
  bool drained = false;  // as in Reader::Pump
  bool over = false;     // a whole head was answered, or refused as too large or malformed
  while (!over) {
    std::string_view bytes;
    Got got = drained ? Got::kWouldBlock : ReadSome(*conn, bytes, failure, drained);
    if (got == Got::kEnd) break;
    if (got == Got::kWouldBlock) {
      drained = false;
      WaitReadable<Socket> readable{conn->socket()};
      if (co_await readable) break;
      continue;
    }
    if (conn->ReadDeadlinePassed(MonotonicNs())) break;  // the handshake's time is up
    over = HandshakeStep(*conn, *request, bytes, held, upgraded, bearer);
  }
  request.reset();
  if (!over) {
    CountUpgrade(GatewayMetrics::kAbandoned);
    if (failure.starts_with("tls: ")) CountTlsFailure(failure);
  }
  if (upgraded) {
    Reader reader(std::move(conn), std::move(held), drained, std::move(bearer));
    reader.Register();
    RunReader(std::move(reader)).Start();
  } else {
    DeadlineSweeper::Instance().Untrack(conn.get());
    conn->Close();
  }
}

// At most one entry a second per limit, whatever the rate of connections turned away.
void LogTurnedAway(GatewayState& g, GatewayMetrics::Turned why, const boost::asio::ip::address& source) {
  if (!g.turned_log[why].Allow(Clock::NowUnix())) return;
  util::Glog().Warnw("connection turned away", "limit", GatewayMetrics::kTurnedNames[why], "source",
                     source.to_string(), "turned_away_total", g.metrics.turned_away[why].Value());
}

// Applies the listener's limits to a connection just accepted, before any of its bytes is read. False
// when it was over one: it is then closed with a reset (nothing is owed to it, and the kernel frees it at
// once instead of keeping it in TIME_WAIT).
bool Admit(Socket& socket) {
  GatewayState* g = GatewayNow();
  if (g == nullptr || (g->options.max_conns_per_source == 0 && g->options.accept_rate <= 0)) return true;
  boost::system::error_code ec;
  auto peer = socket.remote_endpoint(ec);
  if (ec) return true;  // already gone: its handshake task will find out
  const int64_t fd = socket.native_handle();
  GatewayMetrics::Turned why;
  if (!g->sources.Acquire(fd, peer.address())) {
    why = GatewayMetrics::kPerSource;
  } else if (!g->accepts.Take(MonotonicNs())) {
    g->sources.Release(fd);
    why = GatewayMetrics::kAcceptRate;
  } else {
    return true;
  }
  g->metrics.turned_away[why].Inc();
  LogTurnedAway(*g, why, peer.address());
  const linger reset{1, 0};
  ::setsockopt(int(fd), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  socket.close(ec);
  return false;
}

// Most connections taken per wake-up of the accept loop before it yields to other work.
constexpr int kAcceptBatch = 64;

bool Transient(const boost::system::error_code& ec) {
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EINTR:
    case EAGAIN:
    case EPROTO:
    case EPERM:
      return ec.category() == boost::system::system_category();
    default:
      return false;
  }
}

}  // namespace

void ServeConnection(Socket socket) {
  SslPtr tls;
  std::string why;
  GatewayState* g = GatewayNow();
  const bool wants_tls = g != nullptr && g->tls.On();
  if (wants_tls) tls = g->tls.NewSession(int(socket.native_handle()), why);
  auto conn = std::make_shared<WsConn>(std::move(socket), std::move(tls));
  if (wants_tls && !conn->Tls()) {
    util::Glog().Errorw("upgrade error", "error", why);
    conn->Close();
    return;
  }
  RunHandshake(std::move(conn)).Start();
}

Listener::Listener(asio::io_context& io) : io_(io), strand_(asio::make_strand(io)), acceptor_(io) {}

Error Listener::Listen(int64_t port) {
  address_ = ":" + std::to_string(port);
  if (port < 0 || port > 65535)
    return Error("listen tcp " + address_ + ": address " + std::to_string(port) + ": invalid port");
  boost::system::error_code ec;
  tcp::endpoint ep(tcp::v6(), uint16_t(port));
  acceptor_.open(ep.protocol(), ec);
  if (!ec) {
    acceptor_.set_option(asio::ip::v6_only(false), ec);
  }
  if (ec) {
    // No IPv6 on this host: every IPv4 address, then.
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    ep = tcp::endpoint(tcp::v4(), uint16_t(port));
    acceptor_.open(ep.protocol(), ec);
    if (ec) return Error("listen tcp " + address_ + ": socket: " + ec.message());
  }
  acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
  // Accepted sockets inherit it, which spares a system call per connection.
  acceptor_.set_option(tcp::no_delay(true), ec);
  // A node that stops reading must fill its outbox quickly, so that the outbox bound and the stall rule
  // let it go within seconds instead of the kernel queueing megabytes for it first. Inherited, like
  // TCP_NODELAY. The kernel doubles what it is given for its own bookkeeping.
  if (Gateway().send_buffer > 0) {
    acceptor_.set_option(asio::socket_base::send_buffer_size(int(Gateway().send_buffer / 2)), ec);
  }
  acceptor_.bind(ep, ec);
  if (ec) return Error("listen tcp " + address_ + ": bind: " + ec.message());
  acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Error("listen tcp " + address_ + ": listen: " + ec.message());
  acceptor_.non_blocking(true, ec);
  DeadlineSweeper::Instance().Start(io_.get_executor());
  if (GatewayMetrics* m = GatewayStats()) m->listener_up.Set(1);
  return Error();
}

uint16_t Listener::Port() const {
  boost::system::error_code ec;
  auto ep = acceptor_.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

asio::awaitable<Error> Listener::Accept() {
  co_return co_await asio::co_spawn(strand_, AcceptOnStrand(), asio::use_awaitable);
}

asio::awaitable<Error> Listener::AcceptOnStrand() {
  std::chrono::milliseconds pause(0);
  for (;;) {
    auto [ec, socket] = co_await acceptor_.async_accept(io_, asio::as_tuple(asio::use_awaitable));
    // Closed on purpose: a connection that slipped in meanwhile is dropped with the socket. The loop ends
    // only once Close's handler has run on the strand, so that nothing of it outlives the listener.
    if (closing_.load(std::memory_order_relaxed)) {
      if (!acceptor_.is_open()) co_return Error();
      continue;
    }
    if (!ec) {
      pause = std::chrono::milliseconds(0);
      if (Admit(socket)) ServeConnection(std::move(socket));
      // Connections that arrived meanwhile are taken at once, without a trip through the event loop;
      // a failure here is left for the next asynchronous accept to report.
      for (int i = 0; i < kAcceptBatch && !closing_.load(std::memory_order_relaxed); ++i) {
        Socket more(io_);
        boost::system::error_code more_ec;
        acceptor_.accept(more, more_ec);
        if (more_ec) break;
        if (Admit(more)) ServeConnection(std::move(more));
      }
      continue;
    }
    if (!Transient(ec)) {
      if (GatewayMetrics* m = GatewayStats()) m->listener_up.Set(0);
      co_return Error("accept tcp " + address_ + ": " + ec.message());
    }
    pause = pause.count() == 0 ? std::chrono::milliseconds(5)
                               : std::min(pause * 2, std::chrono::milliseconds(1000));
    util::Glog().Errorw("accept error; retrying", "error", ec.message());
    SteadyTimer timer(io_);
    timer.expires_after(pause);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

void Listener::Close(std::function<void()> closed) {
  closing_.store(true, std::memory_order_relaxed);
  if (GatewayMetrics* m = GatewayStats()) m->listener_up.Set(0);
  // On the strand the accept loop runs on: a batch of accepts in progress has ended when this runs.
  asio::post(strand_, [this, closed = std::move(closed)] {
    boost::system::error_code ec;
    acceptor_.close(ec);
    if (closed) closed();
  });
}

asio::awaitable<Error> Serve(int64_t port) {
  Listener listener(IoContext());
  co_return co_await Serve(port, listener);
}

asio::awaitable<Error> Serve(int64_t port, Listener& listener) {
  runReceiver();
  if (Error err = listener.Listen(port)) co_return err;
  co_return co_await listener.Accept();
}

}  // namespace kiv::server
