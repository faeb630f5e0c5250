// The subscription: one connection of its own that is kept subscribed. After any loss it dials again
// with back-off (jittered, 50-100 ms doubling to 0.5-1 s, reset once the server confirms a subscription)
// and subscribes again; a PING every 30 s finds dead peers. The loss is logged once with its cause, the
// confirmation that ends it once with the time it took, and in between at most one summary every 10 s.
// Messages go to a bounded queue, and while the queue is full the socket is not read, so a slow reader
// pushes back on the server instead of losing messages here.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <optional>
#include <random>

#include "common/base/outage.h"
#include "common/base/steady_timer.h"
#include "common/db/redis_conn.h"
#include "common/db/redis_node.h"
#include "common/log/log.h"

namespace kiv::db::detail {
namespace {
namespace asio = boost::asio;
using asio::ip::tcp;
using namespace boost::asio::experimental::awaitable_operators;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::chrono::milliseconds kFirstBackoff{100};
constexpr std::chrono::milliseconds kMaxBackoff{1000};
constexpr std::chrono::seconds kKeepAlive{30};
constexpr std::chrono::seconds kSummaryPeriod{10};

double Seconds(SteadyClock::duration d) {
  return double(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()) / 1000.0;
}

class SubState : public std::enable_shared_from_this<SubState> {
 public:
  SubState(asio::any_io_executor ex, const RedisOptions& opts, std::vector<std::string> channels,
           size_t capacity, std::shared_ptr<RedisStats> stats, std::shared_ptr<TlsClient> tls)
      : opts_(opts),
        stats_(stats ? std::move(stats) : std::make_shared<RedisStats>()),
        channels_(std::move(channels)),
        strand_(asio::make_strand(ex)),
        stream_(strand_, std::move(tls)),
        backoff_timer_(strand_),
        ping_timer_(strand_),
        backoff_(kFirstBackoff, kMaxBackoff),
        outage_(kSummaryPeriod),
        queue_(ex, capacity) {
    Endpoint ep = ParseHost(opts_.host);
    addr_ = ep.host + ":" + ep.port;
  }

  static void Start(std::shared_ptr<SubState> self) {
    auto strand = self->strand_;
    asio::co_spawn(strand, Run(self), [](std::exception_ptr) {});
  }

  // Any thread. Wakes the receiver with an error and ends the connection loop.
  void Close() {
    if (closed_.exchange(true)) return;
    queue_.close();
    asio::post(strand_, [self = shared_from_this()] {
      self->stream_.Close();
      self->backoff_timer_.cancel();
      self->ping_timer_.cancel();
    });
  }

  // Any thread. Subscribes on host from now on, at once: the current connection ends without counting
  // as a loss and without back-off.
  void Retarget(const std::string& host) {
    asio::post(strand_, [self = shared_from_this(), host] {
      if (self->closed_) return;
      self->opts_.host = host;
      Endpoint ep = ParseHost(host);
      self->addr_ = ep.host + ":" + ep.port;
      self->moving_ = true;
      self->stream_.Close();
      self->backoff_timer_.cancel();
      self->ping_timer_.cancel();
    });
  }

  asio::awaitable<Result<Message>> Receive() {
    Result<Message> out;
    auto [ec, msg] = co_await queue_.async_receive(kTuple);
    if (ec) {
      out.err = Error("redis: subscription is closed");
    } else {
      out.value = std::move(msg);
    }
    co_return out;
  }

  std::optional<Message> TryReceive() {
    std::optional<Message> out;
    queue_.try_receive([&](boost::system::error_code ec, Message msg) {
      if (!ec) out = std::move(msg);
    });
    return out;
  }

 private:
  static asio::awaitable<void> Run(std::shared_ptr<SubState> self) {
    std::minstd_rand rng(std::random_device{}());
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    while (!self->closed_) {
      std::string cause;
      self->moving_ = false;
      self->confirmed_ = false;
      if (self->opts_.host.empty()) {
        // No server known yet (a primary the sentinels have not named): wait for Retarget.
        self->backoff_timer_.expires_at(SteadyClock::time_point::max());
        co_await self->backoff_timer_.async_wait(kTuple);
        continue;
      }
      self->stream_.Reset();
      Error err = co_await Open(self->stream_, self->opts_, self->reader_, &cause);
      if (!err && !self->closed_) {
        err = co_await self->SendSubscribe();
        if (!err) {
          auto ended = co_await (self->ReadLoop() || self->KeepAlive());
          err = ended.index() == 0 ? std::get<0>(ended) : std::get<1>(ended);
        }
        cause = CauseText(err);
      }
      if (self->confirmed_) self->stats_->subscriptions_up.Add(-1);
      self->confirmed_ = false;
      self->stream_.Close();
      if (self->closed_) break;
      if (self->moving_) continue;
      self->Note(self->outage_.Failed(SteadyClock::now(), 1), cause);
      self->backoff_timer_.expires_after(self->backoff_.Next(unit(rng)));
      co_await self->backoff_timer_.async_wait(kTuple);
    }
  }

  // The server confirmed a channel: the connection works, whatever happened before.
  void Confirmed() {
    if (confirmed_) return;
    confirmed_ = true;
    stats_->subscriptions_up.Add(1);
    backoff_.Reset();
    Note(outage_.Answered(SteadyClock::now()), "");
  }

  void Note(const OutageLog::Line& line, const std::string& cause) {
    switch (line.event) {
      case OutageLog::Event::kNone:
        return;
      case OutageLog::Event::kDown:
        log::Default().Errorw("redis subscription lost", "addr", addr_, "cause", cause);
        return;
      case OutageLog::Event::kStillDown:
        log::Default().Warnw("redis subscription still lost", "addr", addr_, "cause", cause,
                             "failed_attempts", line.failures, "down_seconds", Seconds(line.down_for));
        return;
      case OutageLog::Event::kUp:
        log::Default().Infow("redis subscription restored", "addr", addr_, "down_seconds",
                             Seconds(line.down_for), "failed_attempts", line.failures);
        return;
    }
  }

  asio::awaitable<Error> SendSubscribe() {
    std::vector<std::string> cmd;
    cmd.reserve(channels_.size() + 1);
    cmd.push_back("SUBSCRIBE");
    for (const auto& c : channels_) cmd.push_back(c);
    std::string out;
    AppendCommand(out, cmd);
    auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(out), kTuple);
    (void)n;
    if (ec) co_return ConnectionError(ec, stream_, confirmed_);
    last_read_ = SteadyClock::now();
    co_return Error();
  }

  // Ends, with the reason, when the connection fails, the stream breaks, or the subscription is closed.
  asio::awaitable<Error> ReadLoop() {
    for (;;) {
      auto [ec, n] = co_await stream_.async_read_some(asio::buffer(buf_), kTuple);
      if (ec) co_return ConnectionError(ec, stream_, confirmed_);
      last_read_ = SteadyClock::now();
      for (size_t off = 0; off < n; off += ReplyReader::kFeedChunk) {
        reader_.Feed(buf_.data() + off, std::min(ReplyReader::kFeedChunk, n - off));
        for (;;) {
          Reply reply;
          auto st = reader_.Next(&reply);
          if (st == ReplyReader::Status::kNeedMore) break;
          if (st == ReplyReader::Status::kProtocolError) co_return ProtocolError(reader_.error());
          // An error reply here (the server refusing SUBSCRIBE) means this connection is of no use.
          if (reply.type == Reply::Type::kError) co_return Error("redis: SUBSCRIBE refused: " + reply.str);
          std::optional<Message> full = Handle(std::move(reply));
          if (!full) continue;
          bool open = co_await WaitForRoom(std::move(*full));  // g++ 12 mishandles co_await in a condition
          if (!open) co_return Error(std::string(kClosedText));
        }
      }
    }
  }

  // Queues a "message" push; PING answers need nothing. Returns the message the queue had no room for,
  // which WaitForRoom then waits with. Not a coroutine: it runs for every message, and only a full queue
  // needs waiting.
  std::optional<Message> Handle(Reply&& reply) {
    if (reply.type != Reply::Type::kArray || reply.elements.size() != 3) return std::nullopt;
    auto& kind = reply.elements[0].str;
    if (kind == "subscribe") Confirmed();
    if (kind != "message") return std::nullopt;
    Message msg{std::move(reply.elements[1].str), std::move(reply.elements[2].str)};
    if (queue_.try_send(boost::system::error_code(), std::move(msg))) return std::nullopt;
    return msg;
  }

  // Waits for room in the full queue without reading the socket. False once closed.
  asio::awaitable<bool> WaitForRoom(Message msg) {
    if (closed_) co_return false;
    paused_ = true;
    auto [ec] = co_await queue_.async_send(boost::system::error_code(), std::move(msg), kTuple);
    paused_ = false;
    last_read_ = SteadyClock::now();
    co_return !ec;
  }

  // Returns (ending the connection, with the reason) when a PING gets no answer in time while the
  // reader is reading.
  asio::awaitable<Error> KeepAlive() {
    const Error closed{std::string(kClosedText)};
    for (;;) {
      ping_timer_.expires_after(kKeepAlive);
      auto [ec] = co_await ping_timer_.async_wait(kTuple);
      if (ec || closed_) co_return closed;
      if (paused_) continue;
      auto sent = SteadyClock::now();
      std::string ping;
      AppendCommand(ping, {"PING"});
      auto [wec, n] = co_await asio::async_write(stream_, asio::buffer(ping), kTuple);
      (void)n;
      if (wec) co_return ConnectionError(wec, stream_, confirmed_);
      ping_timer_.expires_after(opts_.command_timeout);
      auto [ec2] = co_await ping_timer_.async_wait(kTuple);
      if (ec2 || closed_) co_return closed;
      if (!paused_ && last_read_ < sent) co_return Error("redis: PING unanswered: command timed out");
    }
  }

  RedisOptions opts_;  // host changes on strand_ only
  const std::shared_ptr<RedisStats> stats_;
  const std::vector<std::string> channels_;
  asio::strand<asio::any_io_executor> strand_;
  // Touched only on strand_.
  Stream stream_;
  SteadyTimer backoff_timer_;
  SteadyTimer ping_timer_;
  ReplyReader reader_;
  std::array<char, 16384> buf_;
  SteadyClock::time_point last_read_;
  bool paused_ = false;     // waiting for room in the queue
  bool confirmed_ = false;  // the server confirmed a channel on the current connection
  bool moving_ = false;     // the connection was ended to move to another server
  Backoff backoff_;
  OutageLog outage_;
  std::string addr_;
  // Any thread.
  asio::experimental::concurrent_channel<void(boost::system::error_code, Message)> queue_;
  std::atomic<bool> closed_{false};
};

// The caller's handle: dropping it closes the subscription.
class SubscriptionHandle final : public Subscription {
 public:
  explicit SubscriptionHandle(std::shared_ptr<SubState> state) : state_(std::move(state)) {}
  ~SubscriptionHandle() override { state_->Close(); }
  asio::awaitable<Result<Message>> Receive() override {
    auto state = state_;
    co_return co_await state->Receive();
  }
  std::optional<Message> TryReceive() override { return state_->TryReceive(); }
  void Close() override { state_->Close(); }
  void Retarget(const std::string& host) { state_->Retarget(host); }

 private:
  std::shared_ptr<SubState> state_;
};

}  // namespace

void RetargetSubscription(const std::shared_ptr<Subscription>& sub, const std::string& host) {
  if (auto* handle = dynamic_cast<SubscriptionHandle*>(sub.get())) handle->Retarget(host);
}

std::shared_ptr<Subscription> StartSubscription(asio::any_io_executor ex, const RedisOptions& opts,
                                                std::vector<std::string> channels, size_t queue_capacity,
                                                std::shared_ptr<RedisStats> stats,
                                                std::shared_ptr<TlsClient> tls) {
  auto state = std::make_shared<SubState>(ex, opts, std::move(channels), queue_capacity, std::move(stats),
                                          std::move(tls));
  SubState::Start(state);
  return std::make_shared<SubscriptionHandle>(std::move(state));
}

}  // namespace kiv::db::detail
