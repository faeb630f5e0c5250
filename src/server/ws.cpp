#include "server/ws.h"

#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <exception>
#include <system_error>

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
Got ReadSome(WsConn& conn, std::string_view& bytes, std::string& failure) {
  char* buf = ThreadBuffer();
  for (;;) {
    ssize_t n = ::recv(int(conn.Fd()), buf, kReadChunk, MSG_DONTWAIT);
    if (n > 0) {
      bytes = std::string_view(buf, size_t(n));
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

// Answers a complete request head. True when the connection is upgraded; held then takes the bytes that
// followed the head.
bool Answer(WsConn& conn, const ws::RequestReader& reader, std::string& held) {
  ws::HandshakeResult result = ws::CheckHandshake(reader.Request());
  conn.DisarmReadDeadline(MonotonicNs());
  Error err = conn.WriteRaw(result.response);
  if (!result.Accepted()) {
    util::Glog().Errorw("upgrade error", "error", result.failure);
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
                   bool& upgraded) {
  switch (reader.Feed(bytes)) {
    case ws::RequestReader::State::kNeedMore:
      return false;
    case ws::RequestReader::State::kTooLarge:
      (void)conn.WriteRaw(ws::RequestReader::TooLargeResponse());
      break;
    case ws::RequestReader::State::kBad:
      (void)conn.WriteRaw(ws::RequestReader::BadRequestResponse());
      break;
    case ws::RequestReader::State::kDone:
      upgraded = Answer(conn, reader, held);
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
    if (s.kind == Step::kFail && !s.data.empty()) (void)conn.WriteRaw(s.data);
    return s;
  }
}

// Takes fresh bytes: decoded straight from the thread's buffer when nothing is held, and whatever is
// left over (the rest after a message, or an unfinished frame) is copied into held before any wait.
Step TakeBytes(WsConn& conn, ws::MessageDecoder& decoder, std::string_view bytes, std::string& held,
               size_t& held_off) {
  if (held_off > 0) {
    held.erase(0, held_off);
    held_off = 0;
  }
  if (held.empty()) {
    size_t off = 0;
    Step s = Decode(conn, decoder, bytes, off);
    held.assign(bytes.substr(off));
    return s;
  }
  held.append(bytes);
  return Decode(conn, decoder, held, held_off);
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

void LogMessage(const Step& step) { util::Glog().Infow("read msg", "msg", std::string_view(step.data)); }

void LogHandleError(const Error& err) {
  if (err) util::Glog().Errorw("handle client error", "error", err);
}

// The connection's one task: the handshake, then the reader. Every exit path leaves the connection
// closed and untracked; a registered connection also leaves the registry and is departed, once.
DetachedTask RunConnection(std::shared_ptr<WsConn> conn) {
  auto& sweeper = DeadlineSweeper::Instance();
  sweeper.Track(conn.get());
  conn->ArmReadDeadline(After(Gateway().handshake_timeout));
  const auto ex = conn->socket().get_executor();

  std::string held;  // bytes read but not decoded yet
  std::string failure;
  bool upgraded = false;
  {
    auto reader = std::make_unique<ws::RequestReader>(Gateway().header_limit);
    for (bool over = false; !over;) {
      std::string_view bytes;
      Got got = ReadSome(*conn, bytes, failure);
      if (got == Got::kEnd) break;
      if (got == Got::kWouldBlock) {
        if (co_await WaitReadable<Socket>{conn->socket()}) break;
        continue;
      }
      if (conn->ReadDeadlinePassed(MonotonicNs())) break;  // the handshake's time is up
      over = HandshakeStep(*conn, *reader, bytes, held, upgraded);
    }
  }
  if (!upgraded) {
    sweeper.Untrack(conn.get());
    conn->Close();
    co_return;
  }

  const int64_t fd = model::ConnPool.Connect(conn);
  ws::MessageDecoder decoder(Gateway().max_message);
  size_t held_off = 0;
  try {
    for (;;) {
      conn->ArmReadDeadline(After(Gateway().read_timeout));
      Step step = Decode(*conn, decoder, held, held_off);
      while (step.kind == Step::kNeedMore) {
        std::string_view bytes;
        Got got = ReadSome(*conn, bytes, failure);
        if (got == Got::kEnd) break;
        if (got == Got::kWouldBlock) {
          TrimHeld(held, held_off);
          boost::system::error_code ec = co_await WaitReadable<Socket>{conn->socket()};
          if (ec) {
            failure = "read: " + ec.message();
            break;
          }
          continue;
        }
        if (conn->ReadDeadlinePassed(MonotonicNs())) {
          failure = "i/o timeout";
          break;
        }
        step = TakeBytes(*conn, decoder, bytes, held, held_off);
      }
      if (!failure.empty()) break;
      if (step.kind == Step::kFail) {
        failure = std::move(step.error);
        break;
      }
      if (!conn->DisarmReadDeadline(MonotonicNs())) {
        failure = "i/o timeout";
        break;
      }
      LogMessage(step);
      Error err;
      if (step.opcode == ws::Opcode::kText) {
        Spawned<Error> handled{ex, HandleText(std::move(step.data), fd)};
        err = co_await handled;
        if (handled.error) err = Error(ExceptionText(handled.error));
      } else {
        err = HandleTextMsg(step.data, fd);
      }
      LogHandleError(err);
    }
  } catch (const std::exception& e) {
    failure = e.what();
  }

  util::Glog().Errorw("read client error", "error", failure);
  model::ConnPool.Remove(fd);
  // Awaiters holding objects are named, never temporaries inside co_await: g++ 12 destroys such a
  // temporary's members twice.
  Spawned<Error> departed{ex, logic::DisConnect(fd)};
  co_await departed;
  sweeper.Untrack(conn.get());
  conn->Close();
}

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
  boost::system::error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  RunConnection(std::make_shared<WsConn>(std::move(socket))).Start();
}

Listener::Listener(asio::io_context& io) : io_(io), acceptor_(io) {}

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
  acceptor_.bind(ep, ec);
  if (ec) return Error("listen tcp " + address_ + ": bind: " + ec.message());
  acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Error("listen tcp " + address_ + ": listen: " + ec.message());
  DeadlineSweeper::Instance().Start(io_.get_executor());
  return Error();
}

uint16_t Listener::Port() const {
  boost::system::error_code ec;
  auto ep = acceptor_.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

asio::awaitable<Error> Listener::Accept() {
  std::chrono::milliseconds pause(0);
  for (;;) {
    auto [ec, socket] = co_await acceptor_.async_accept(io_, asio::as_tuple(asio::use_awaitable));
    if (!ec) {
      pause = std::chrono::milliseconds(0);
      ServeConnection(std::move(socket));
      continue;
    }
    if (!Transient(ec)) co_return Error("accept tcp " + address_ + ": " + ec.message());
    pause = pause.count() == 0 ? std::chrono::milliseconds(5)
                               : std::min(pause * 2, std::chrono::milliseconds(1000));
    util::Glog().Errorw("accept error; retrying", "error", ec.message());
    asio::steady_timer timer(io_);
    timer.expires_after(pause);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

void Listener::Close() {
  asio::post(io_, [this] {
    boost::system::error_code ec;
    acceptor_.close(ec);
  });
}

asio::awaitable<Error> Serve(int64_t port) {
  runReceiver();
  Listener listener(IoContext());
  if (Error err = listener.Listen(port)) co_return err;
  co_return co_await listener.Accept();
}

}  // namespace kiv::server
