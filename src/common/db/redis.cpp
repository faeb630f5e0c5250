// The pooled, pipelining Redis client.
//
// A connection is a socket on its own strand plus two things under its mutex: the bytes of commands not
// yet written and the FIFO of commands awaiting replies. Callers append under the mutex from any thread;
// only the first append after a write finished posts a flush, so commands issued while a write is in
// flight leave together in the next write, and a burst of callers costs one write and one read. Replies
// are matched to the FIFO in order. A broken connection fails everything it holds and is replaced by the
// next pick; nothing is ever sent twice.
//
// A connection that ends before the server answered it at all counts as a failed dial, and failed dials
// back off (ServerHealth below): while the server is known to be away, commands that find no open
// connection fail at once instead of each dialing, and one connection at a time tries again.
#include "common/db/redis.h"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <deque>
#include <mutex>
#include <optional>
#include <random>
#include <span>

#include "common/base/mutex.h"
#include "common/base/outage.h"
#include "common/base/steady_timer.h"
#include "common/db/redis_conn.h"
#include "common/db/redis_node.h"
#include "common/db/resp.h"
#include "common/log/log.h"

namespace kiv::db {
namespace {
namespace asio = boost::asio;
using asio::ip::tcp;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// How often the pool looks at idle, old and missing connections (only when such limits are set).
constexpr std::chrono::seconds kTidyPeriod{1};
// A connection takes this many waiting commands before the pool opens another one. Batches are what make
// a pipelining client fast (one write and one read for many commands, on both sides): spreading a few
// commands over many connections costs a syscall pair per connection and per batch, and measured at
// 256 callers it halved throughput with a pool of 10. The commands of this service are all quick, so
// one queue holding a few dozen adds little waiting.
constexpr size_t kSpreadAt = 64;
// A write buffer that grew past this during a burst is given back afterwards.
constexpr size_t kKeepBufferBytes = 1 << 20;
// Waits between dials while the server does not answer: the first after a failure is drawn from
// 25-50 ms, each later one from the upper half of twice the previous range, up to 0.5-1 s. A restarted
// server is found within a second, and a dead one costs about one dial a second.
constexpr std::chrono::milliseconds kFirstRedial{50};
constexpr std::chrono::milliseconds kMaxRedial{1000};
// Least time between two "still unreachable" summaries.
constexpr std::chrono::seconds kSummaryPeriod{10};

using SingleHandler = asio::any_completion_handler<void(Result<Reply>)>;
using MultiHandler = asio::any_completion_handler<void(std::vector<Result<Reply>>)>;

// A command (or a pipeline) that has been queued on a connection and waits for its replies. Handlers
// are only ever move-constructed: in this Boost, any_completion_handler's move assignment and any copy
// from an lvalue wrap the handler in itself without end.
struct Pending {
  Pending(asio::any_io_executor e, SingleHandler h) : ex(std::move(e)), single(std::move(h)) {}
  Pending(asio::any_io_executor e, MultiHandler h, size_t n)
      : ex(std::move(e)), expected(n), multi(std::move(h)) {}
  Pending(Pending&&) noexcept = default;
  Pending& operator=(Pending&&) = delete;
  Pending(const Pending&) = delete;
  Pending& operator=(const Pending&) = delete;

  asio::any_io_executor ex;  // the caller's executor, where its completion runs
  SteadyClock::time_point deadline;
  size_t expected = 1;  // replies this entry takes from the stream
  SingleHandler single;
  MultiHandler multi;
  Result<Reply> result;                // single
  std::vector<Result<Reply>> results;  // pipeline
};

// Runs a handler with its value; move-only for the same reason as Pending.
template <class Handler, class Value>
struct Completion {
  Completion(Handler&& h, Value&& v) : handler(std::move(h)), value(std::move(v)) {}
  Completion(Completion&&) noexcept = default;
  Completion(const Completion&) = delete;
  void operator()() { std::move(handler)(std::move(value)); }
  Handler handler;
  Value value;
};

// Deferred, not dispatched: the callers resumed by one read run after the read handler, so the commands
// they issue meanwhile gather into one write.
void Finish(Pending& p) {
  if (p.single) {
    asio::defer(p.ex, Completion<SingleHandler, Result<Reply>>(std::move(p.single), std::move(p.result)));
  } else if (p.multi) {
    asio::defer(
        p.ex, Completion<MultiHandler, std::vector<Result<Reply>>>(std::move(p.multi), std::move(p.results)));
  }
}

void FinishWithError(Pending& p, const Error& err) {
  if (p.multi) {
    while (p.results.size() < p.expected) p.results.push_back(Result<Reply>{Reply{}, err});
  } else {
    p.result = Result<Reply>{Reply{}, err};
  }
  Finish(p);
}

double Seconds(SteadyClock::duration d) {
  return double(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()) / 1000.0;
}

// The pool's knowledge of whether the server answers, shared by the client and its connections.
//
// A failed dial is a dial refused or timed out, an AUTH or SELECT rejected, or a connection that ends
// with commands sent and not one answered (a peer that accepts and hangs up at once). The first one
// begins an outage (one Error entry) and each failure of a later round lengthens the back-off. Until the
// back-off has run out no connection is dialed, so a command that finds no open connection fails at
// once; after it, one connection (the probe) dials while commands queue on it. The first answer on a new
// connection ends the outage (one Info entry). Between the two, at most one summary every
// kSummaryPeriod counts the commands that failed. A connection that ends before it was asked anything
// gives no verdict either way (an idle connection killed by an operator is no outage).
//
// Lock order: the client's mutex, then this one; connections call in holding neither of theirs. The
// entries are written under the lock, so they appear in the order of the events.
class ServerHealth {
 public:
  explicit ServerHealth(std::string addr)
      : addr_(std::move(addr)), backoff_(kFirstRedial, kMaxRedial), outage_(kSummaryPeriod) {}

  // Under the client's lock. Whether a new connection may be dialed now; *probe tells that it is the one
  // trying an unanswering server again. When none may, *refusal is the error for commands that have no
  // connection to go to.
  bool MayDial(SteadyClock::time_point now, bool* probe, Error* refusal) {
    std::lock_guard lock(mu_);
    *probe = false;
    if (!outage_.down()) return true;
    if (!probing_ && now >= retry_at_) {
      probing_ = true;
      *probe = true;
      return true;
    }
    std::string when = "now";
    if (!probing_) {
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(retry_at_ - now).count();
      when = "in " + std::to_string(ms) + "ms";
    }
    *refusal = Error("redis: server unreachable (" + cause_ + "), retrying " + when);
    return false;
  }

  // A connection dialed at `started` ended before any answer, failing `commands` commands.
  void DialFailed(SteadyClock::time_point started, bool probe, const std::string& cause, uint64_t commands) {
    auto now = SteadyClock::now();
    std::lock_guard lock(mu_);
    if (probe) probing_ = false;
    if (started < last_answer_) {
      // The server answered another connection after this one began: old news, not an outage.
      Write(outage_.Counted(now, commands));
      return;
    }
    cause_ = cause;
    // Connections dialed together fail together; only a failure after the wait lengthens it.
    if (!outage_.down() || now >= retry_at_) retry_at_ = now + backoff_.Next(unit_(rng_));
    Write(outage_.Failed(now, commands));
  }

  // A dial that did not fail: it connected, or the client closed it first. Other dials may follow.
  void DialEnded(bool probe) {
    if (!probe) return;
    std::lock_guard lock(mu_);
    probing_ = false;
  }

  // The first answer on a new connection.
  void Answered() {
    auto now = SteadyClock::now();
    std::lock_guard lock(mu_);
    probing_ = false;
    last_answer_ = now;
    backoff_.Reset();
    Write(outage_.Answered(now));
  }

  // Commands that failed because no connection would take them.
  void CommandsFailed(uint64_t commands) {
    auto now = SteadyClock::now();
    std::lock_guard lock(mu_);
    Write(outage_.Counted(now, commands));
  }

 private:
  void Write(const OutageLog::Line& line) {
    switch (line.event) {
      case OutageLog::Event::kNone:
        return;
      case OutageLog::Event::kDown:
        log::Default().Errorw("redis unreachable", "addr", addr_, "cause", cause_);
        return;
      case OutageLog::Event::kStillDown:
        log::Default().Warnw("redis still unreachable", "addr", addr_, "cause", cause_, "failed_commands",
                             line.failures, "down_seconds", Seconds(line.down_for));
        return;
      case OutageLog::Event::kUp:
        log::Default().Infow("redis reachable again", "addr", addr_, "down_seconds", Seconds(line.down_for),
                             "failed_commands", line.failures);
        return;
    }
  }

  const std::string addr_;
  std::mutex mu_;  // guards everything below
  Backoff backoff_;
  OutageLog outage_;
  std::string cause_;  // of the last failed dial, without the "redis: " prefix
  SteadyClock::time_point retry_at_{};
  SteadyClock::time_point last_answer_{};
  bool probing_ = false;
  std::minstd_rand rng_{std::random_device{}()};
  std::uniform_real_distribution<double> unit_{0.0, 1.0};
};

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(asio::any_io_executor ex, const RedisOptions& opts, std::shared_ptr<ServerHealth> health, bool probe,
       std::shared_ptr<detail::TlsClient> tls)
      : opts_(opts),
        health_(std::move(health)),
        probe_(probe),
        strand_(asio::make_strand(ex)),
        stream_(strand_, std::move(tls)),
        timer_(strand_) {
    created_ = SteadyClock::now();
    last_used_.store(created_.time_since_epoch().count(), std::memory_order_relaxed);
  }

  static void Start(const std::shared_ptr<Conn>& self) {
    asio::co_spawn(self->strand_, Run(self), [self](std::exception_ptr e) {
      if (e) self->Fail(Error("redis: connection failed unexpectedly"));
    });
    asio::co_spawn(self->strand_, Watch(self), asio::detached);
  }

  // Queues the commands with one Pending for all of them. False (p untouched, nothing sent) when the
  // connection no longer takes work; the caller then picks another.
  bool Submit(std::span<const std::vector<std::string>> cmds, Pending& p) {
    bool kick = false;
    {
      std::lock_guard lock(mu_);
      if (state_ == State::kClosed) return false;
      for (const auto& c : cmds) AppendCommand(out_, c);
      pending_.push_back(std::move(p));
      load_.store(pending_.size(), std::memory_order_relaxed);
      if (state_ == State::kReady && !flushing_) {
        flushing_ = true;
        kick = true;
      }
    }
    last_used_.store(SteadyClock::now().time_since_epoch().count(), std::memory_order_relaxed);
    if (kick) asio::post(strand_, [self = shared_from_this()] { self->Flush(); });
    return true;
  }

  size_t load() const { return load_.load(std::memory_order_relaxed); }
  bool closed() const { return closed_.load(std::memory_order_relaxed); }
  bool retiring() const { return retiring_.load(std::memory_order_relaxed); }
  void Retire() { retiring_.store(true, std::memory_order_relaxed); }
  SteadyClock::time_point created() const { return created_; }
  SteadyClock::time_point last_used() const {
    return SteadyClock::time_point(SteadyClock::duration(last_used_.load(std::memory_order_relaxed)));
  }

  // Any thread.
  void Close(const Error& err) {
    asio::dispatch(strand_, [self = shared_from_this(), err] { self->Fail(err); });
  }

  // Any thread. Closes the connection only when nothing waits on it, atomically with Submit, so a
  // command that was already handed to it is never cut off. True when the connection is (now) closed.
  bool CloseIfIdle() {
    {
      std::lock_guard lock(mu_);
      if (state_ == State::kClosed) return true;
      if (!pending_.empty()) return false;
      state_ = State::kClosed;
      closed_.store(true, std::memory_order_relaxed);
    }
    Close(Error());
    return true;
  }

 private:
  enum class State { kConnecting, kReady, kClosed };

  static asio::awaitable<void> Run(std::shared_ptr<Conn> self) {
    std::string cause;
    Error err = co_await detail::Open(self->stream_, self->opts_, self->reader_, &cause);
    if (err) {
      self->Fail(err, std::nullopt, cause);
      co_return;
    }
    self->connected_ = true;
    self->health_->DialEnded(self->probe_);
    // The handshake's replies are the server's first answer; without a handshake the first reply is.
    if (!detail::HandshakeCommands(self->opts_).empty()) self->Answered();
    bool flush = false;
    {
      std::lock_guard lock(self->mu_);
      if (self->state_ == State::kClosed) {
        self->stream_.Close();
        co_return;
      }
      self->state_ = State::kReady;
      if (!self->out_.empty() && !self->flushing_) {
        self->flushing_ = true;
        flush = true;
      }
    }
    if (flush) self->Flush();
    co_await self->ReadLoop();
  }

  // Strand. Writes everything queued so far; called again on completion until nothing is left.
  void Flush() {
    {
      std::lock_guard lock(mu_);
      if (state_ == State::kClosed || out_.empty()) {
        flushing_ = false;
        return;
      }
      writing_.swap(out_);
    }
    asio::async_write(stream_, asio::buffer(writing_),
                      [self = shared_from_this()](boost::system::error_code ec, size_t) {
                        if (ec) {
                          self->Fail(detail::ConnectionError(ec, self->stream_, self->answered_));
                          return;
                        }
                        self->writing_.clear();
                        if (self->writing_.capacity() > kKeepBufferBytes) self->writing_.shrink_to_fit();
                        self->Flush();
                      });
  }

  asio::awaitable<void> ReadLoop() {
    std::vector<Reply> replies;
    for (;;) {
      auto [ec, n] = co_await stream_.async_read_some(asio::buffer(buf_), kTuple);
      if (ec) {
        Fail(detail::ConnectionError(ec, stream_, answered_));
        co_return;
      }
      for (size_t off = 0; off < n; off += ReplyReader::kFeedChunk) {
        reader_.Feed(buf_.data() + off, std::min(ReplyReader::kFeedChunk, n - off));
        for (;;) {
          Reply reply;
          auto st = reader_.Next(&reply);
          if (st == ReplyReader::Status::kNeedMore) break;
          if (st == ReplyReader::Status::kProtocolError) {
            Fail(detail::ProtocolError(reader_.error()));
            co_return;
          }
          replies.push_back(std::move(reply));
        }
      }
      if (!Deliver(replies)) co_return;
      replies.clear();
    }
  }

  // Strand. Hands the replies to the oldest waiting commands; false when the stream and the queue
  // disagree, which ends the connection.
  bool Deliver(std::vector<Reply>& replies) {
    bool desync = false;
    {
      std::lock_guard lock(mu_);
      for (auto& reply : replies) {
        if (pending_.empty()) {
          desync = true;
          break;
        }
        Pending& p = pending_.front();
        if (p.multi) {
          p.results.push_back(ToResult(std::move(reply)));
          if (p.results.size() < p.expected) continue;
        } else {
          p.result = ToResult(std::move(reply));
        }
        done_.push_back(std::move(p));
        pending_.pop_front();
      }
      load_.store(pending_.size(), std::memory_order_relaxed);
    }
    for (auto& p : done_) Finish(p);
    done_.clear();
    if (desync) Fail(detail::ProtocolError("reply without a command"));
    if (!replies.empty() && !answered_) Answered();
    return !desync;
  }

  // Strand.
  void Answered() {
    answered_ = true;
    health_->Answered();
  }

  // Strand. Fails every command waiting on the connection when the oldest one passed its deadline: the
  // replies still to come can no longer be matched with confidence.
  static asio::awaitable<void> Watch(std::shared_ptr<Conn> self) {
    auto next = SteadyClock::now() + self->opts_.command_timeout;
    for (;;) {
      self->timer_.expires_at(next);
      co_await self->timer_.async_wait(kTuple);
      if (self->closed()) co_return;
      auto now = SteadyClock::now();
      bool expired = false;
      {
        std::lock_guard lock(self->mu_);
        if (self->pending_.empty()) {
          next = now + self->opts_.command_timeout;
        } else if (self->pending_.front().deadline <= now) {
          expired = true;
        } else {
          next = self->pending_.front().deadline;
        }
      }
      if (expired) {
        self->Fail(Error(std::string(detail::kTimeoutText)), now);
        co_return;
      }
    }
  }

  // Strand. Closes the connection; waiting commands fail with err. With timed_out_at set, commands whose
  // deadline had passed by then get err and the ones behind them the connection error of a dropped link.
  // A connection the server never answered tells the pool's health how it ended (see ServerHealth); the
  // cause is given, or err's text. An empty err or the client's own close is no failure of the server.
  void Fail(const Error& err, std::optional<SteadyClock::time_point> timed_out_at = std::nullopt,
            const std::string& cause = {}) {
    std::deque<Pending> failed;
    {
      std::lock_guard lock(mu_);
      state_ = State::kClosed;
      failed.swap(pending_);
      load_.store(0, std::memory_order_relaxed);
      out_.clear();
    }
    if (!answered_ && !ended_) {
      ended_ = true;
      uint64_t commands = 0;
      for (const auto& p : failed) commands += p.expected;
      bool ours = !err || err.Text() == detail::kClosedText;
      if (!connected_ && ours) {
        health_->DialEnded(probe_);
      } else if (!ours && (!connected_ || commands > 0)) {
        health_->DialFailed(created_, probe_ && !connected_, cause.empty() ? detail::CauseText(err) : cause,
                            commands);
      }
    }
    closed_.store(true, std::memory_order_relaxed);
    stream_.Close();
    timer_.cancel();
    Error behind("redis: connection dropped after a command timed out");
    for (auto& p : failed) {
      bool late = !timed_out_at || p.deadline <= *timed_out_at;
      FinishWithError(p, late ? err : behind);
    }
  }

  const RedisOptions opts_;
  const std::shared_ptr<ServerHealth> health_;
  const bool probe_;  // dialed to try a server that had stopped answering
  asio::strand<asio::any_io_executor> strand_;
  SteadyClock::time_point created_;
  std::atomic<SteadyClock::rep> last_used_;
  std::atomic<size_t> load_{0};
  std::atomic<bool> closed_{false};
  std::atomic<bool> retiring_{false};

  // Guarded by mu_; any thread.
  BriefMutex mu_;
  State state_ = State::kConnecting;
  std::string out_;              // formatted commands not yet handed to a write
  std::deque<Pending> pending_;  // sent or queued, oldest first
  bool flushing_ = false;        // a Flush is posted or a write is in flight

  // Strand only.
  detail::Stream stream_;
  SteadyTimer timer_;
  ReplyReader reader_;
  std::string writing_;  // the bytes of the write in flight
  std::array<char, 16384> buf_;
  std::vector<Pending> done_;
  bool connected_ = false;  // the dial and the handshake succeeded
  bool answered_ = false;   // the server answered on this connection
  bool ended_ = false;      // the health has been told how an unanswered connection ended
};

std::string Address(const std::string& host) {
  auto ep = detail::ParseHost(host);
  return ep.host + ":" + ep.port;
}

class Client final : public detail::NodeClient {
 public:
  Client(asio::any_io_executor ex, RedisOptions opts, std::shared_ptr<detail::TlsClient> tls,
         std::shared_ptr<RedisStats> stats)
      : ex_(std::move(ex)),
        opts_(std::move(opts)),
        tls_(std::move(tls)),
        stats_(stats ? std::move(stats) : std::make_shared<RedisStats>()),
        host_(opts_.host),
        health_(std::make_shared<ServerHealth>(Address(opts_.host))),
        tidy_strand_(asio::make_strand(ex_)),
        tidy_timer_(std::make_shared<SteadyTimer>(tidy_strand_)) {
    if (opts_.pool_size <= 0) opts_.pool_size = 1;
    if (opts_.command_timeout <= std::chrono::milliseconds::zero())
      opts_.command_timeout = std::chrono::seconds(3);
    if (opts_.dial_timeout <= std::chrono::milliseconds::zero()) opts_.dial_timeout = std::chrono::seconds(1);
  }

  ~Client() override { Close(); }

  // Starts pool upkeep when a limit asks for it; separate from the constructor for shared_from_this.
  void StartTidy() {
    if (opts_.min_idle_conns <= 0 && opts_.idle_timeout.count() <= 0 && opts_.max_conn_age.count() <= 0)
      return;
    std::weak_ptr<Client> weak = std::static_pointer_cast<Client>(shared_from_this());
    asio::co_spawn(tidy_strand_, Tidy(weak, tidy_timer_), asio::detached);
  }

  asio::awaitable<Result<Reply>> Command(std::vector<std::string> args) override {
    auto self = shared_from_this();
    auto hooks = Hooks();
    if (hooks) {
      for (const auto& h : *hooks) h->BeforeProcess(args);
    }
    const auto started = SteadyClock::now();
    auto r = co_await asio::async_initiate<decltype(asio::use_awaitable), void(Result<Reply>)>(
        [this, &args](auto handler) {
          auto ex = asio::get_associated_executor(handler, ex_);
          Pending p(std::move(ex), SingleHandler(std::move(handler)));
          Dispatch(std::span<const std::vector<std::string>>(&args, 1), p);
        },
        asio::use_awaitable);
    stats_->Record(args.empty() ? std::string_view() : std::string_view(args[0]), r.err,
                   std::chrono::duration<double>(SteadyClock::now() - started).count());
    if (hooks) {
      for (const auto& h : *hooks) h->AfterProcess(args, r.Ok() ? &r.value : nullptr, r.err);
    }
    co_return r;
  }

  // The commands back to back on one connection, one result each (a failure for any the connection
  // did not answer), each counted with the time of the whole.
  asio::awaitable<std::vector<Result<Reply>>> Send(const std::vector<std::vector<std::string>>& cmds) {
    std::vector<Result<Reply>> results;
    const auto started = SteadyClock::now();
    if (!cmds.empty()) {
      results =
          co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::vector<Result<Reply>>)>(
              [this, &cmds](auto handler) {
                auto ex = asio::get_associated_executor(handler, ex_);
                Pending p(std::move(ex), MultiHandler(std::move(handler)), cmds.size());
                p.results.reserve(cmds.size());
                Dispatch(std::span<const std::vector<std::string>>(cmds), p);
              },
              asio::use_awaitable);
    }
    const double took = std::chrono::duration<double>(SteadyClock::now() - started).count();
    for (size_t i = 0; i < cmds.size() && i < results.size(); ++i) {
      stats_->Record(cmds[i].empty() ? std::string_view() : std::string_view(cmds[i][0]), results[i].err,
                     took);
    }
    co_return results;
  }

  asio::awaitable<std::vector<Result<Reply>>> Pipeline(std::vector<std::vector<std::string>> cmds) override {
    auto self = shared_from_this();
    auto hooks = Hooks();
    if (hooks) {
      for (const auto& h : *hooks) h->BeforeProcessPipeline(cmds);
    }
    auto results = co_await Send(cmds);
    if (hooks) {
      for (const auto& h : *hooks) h->AfterProcessPipeline(cmds, results);
    }
    co_return results;
  }

  asio::awaitable<std::vector<Result<Reply>>> Sequence(std::vector<std::vector<std::string>> cmds) override {
    auto self = shared_from_this();
    auto hooks = Hooks();
    if (hooks) {
      for (const auto& c : cmds) {
        for (const auto& h : *hooks) h->BeforeProcess(c);
      }
    }
    auto results = co_await Send(cmds);
    if (hooks) {
      for (size_t i = 0; i < cmds.size() && i < results.size(); ++i) {
        const Result<Reply>& r = results[i];
        for (const auto& h : *hooks) h->AfterProcess(cmds[i], r.Ok() ? &r.value : nullptr, r.err);
      }
    }
    co_return results;
  }

  std::shared_ptr<Subscription> Subscribe(std::vector<std::string> channels, size_t queue_capacity) override {
    RedisOptions opts = opts_;
    {
      std::lock_guard lock(mu_);
      opts.host = host_;
    }
    auto sub = detail::StartSubscription(ex_, opts, std::move(channels), queue_capacity, stats_, tls_);
    bool closed = false;
    {
      std::lock_guard lock(mu_);
      closed = closed_;
      std::erase_if(subs_, [](const std::weak_ptr<Subscription>& w) { return w.expired(); });
      if (!closed) subs_.push_back(sub);
      // A Retarget since the host was read above did not know of this subscription: it follows now.
      if (!closed && host_ != opts.host) detail::RetargetSubscription(sub, host_);
    }
    if (closed) sub->Close();
    return sub;
  }

  void AddHook(std::shared_ptr<Hook> hook) override { hooks_.Add(std::move(hook)); }

  const RedisOptions& options() const override { return opts_; }

  void Retarget(const std::string& host, const Error& inflight) override {
    std::vector<std::shared_ptr<Conn>> conns;
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      host_ = host;
      refusal_ = Error();
      // The old server's outage and back-off say nothing about the new one.
      health_ = std::make_shared<ServerHealth>(Address(host));
      conns.swap(conns_);
      // Under the lock, so that subscriptions get the moves in the order host_ takes them (each move is
      // queued on the subscription's strand and does not wait).
      for (auto& w : subs_) {
        if (auto sub = w.lock()) detail::RetargetSubscription(sub, host);
      }
    }
    for (auto& c : conns) c->Close(inflight);
  }

  void Refuse(const Error& why) override {
    std::lock_guard lock(mu_);
    refusal_ = why;
  }

  std::string host() const override {
    std::lock_guard lock(mu_);
    return host_;
  }
  const std::shared_ptr<RedisStats>& stats() const override { return stats_; }

  void Close() override {
    std::vector<std::shared_ptr<Conn>> conns;
    std::vector<std::weak_ptr<Subscription>> subs;
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
      conns.swap(conns_);
      subs.swap(subs_);
    }
    Error err{std::string(detail::kClosedText)};
    for (auto& c : conns) c->Close(err);
    for (auto& w : subs) {
      if (auto s = w.lock()) s->Close();
    }
    asio::post(tidy_strand_, [timer = tidy_timer_] { timer->cancel(); });
  }

 private:
  detail::HookSet::List Hooks() { return hooks_.Get(); }

  // Hands the commands to a connection; completes p with an error when none will take them.
  void Dispatch(std::span<const std::vector<std::string>> cmds, Pending& p) {
    auto now = SteadyClock::now();
    p.deadline = now + opts_.command_timeout;
    // A connection can close between the pick and the hand-over; nothing was sent then, so another pick
    // is no retry.
    Error refusal;
    std::shared_ptr<ServerHealth> health;
    for (int attempt = 0; attempt < 3; ++attempt) {
      auto conn = Pick(now, &refusal, &health);
      if (!conn) break;
      if (conn->Submit(cmds, p)) return;
    }
    if (refusal) {
      if (health) health->CommandsFailed(p.expected);
      FinishWithError(p, refusal);
      return;
    }
    bool closed = false;
    {
      std::lock_guard lock(mu_);
      closed = closed_;
    }
    FinishWithError(p, Error(closed ? std::string(detail::kClosedText) : "redis: no connection available"));
  }

  // The first open connection with fewer than kSpreadAt waiting commands; when every one is that busy, a
  // new one while the pool has room, else the least loaded. Filling the first connections before the
  // next keeps batches large: picking the least loaded one sent nearly every command of a busy service
  // alone on a connection of its own (a write and two reads each, on both sides).
  // Retired connections take no new commands and do not count against the pool while they drain, so a
  // busy pool replaces an old connection at once instead of waiting for a lull that may never come.
  // While the server is away no new connection is dialed before the back-off allows it: the commands go
  // to an open connection if there is one, and otherwise fail with *refusal.
  std::shared_ptr<Conn> Pick(SteadyClock::time_point now, Error* refusal,
                             std::shared_ptr<ServerHealth>* health) {
    std::lock_guard lock(mu_);
    if (closed_) return nullptr;
    health->reset();
    if (refusal_) {
      *refusal = refusal_;
      return nullptr;
    }
    *health = health_;
    std::erase_if(conns_, [](const std::shared_ptr<Conn>& c) { return c->closed(); });
    size_t active = 0;
    size_t best_load = SIZE_MAX;
    size_t best_index = 0;
    for (size_t i = 0; i < conns_.size(); ++i) {
      const Conn& c = *conns_[i];
      if (c.retiring()) continue;
      ++active;
      size_t l = c.load();
      if (l < kSpreadAt) return conns_[i];
      if (l < best_load) {
        best_load = l;
        best_index = i;
      }
    }
    if (active < static_cast<size_t>(opts_.pool_size)) {
      bool probe = false;
      if (health_->MayDial(now, &probe, refusal)) return OpenLocked(probe);
      if (active == 0) return nullptr;
    }
    return conns_[best_index];
  }

  std::shared_ptr<Conn> OpenLocked(bool probe) {
    RedisOptions opts = opts_;
    opts.host = host_;
    auto c = std::make_shared<Conn>(ex_, opts, health_, probe, tls_);
    conns_.push_back(c);
    Conn::Start(c);
    return c;
  }

  // Holds the client only between waits, so an unused client can go away; Close cancels the wait.
  static asio::awaitable<void> Tidy(std::weak_ptr<Client> weak, std::shared_ptr<SteadyTimer> timer) {
    for (;;) {
      {
        auto self = weak.lock();
        if (!self || !self->TidyOnce()) co_return;
      }
      timer->expires_after(kTidyPeriod);
      auto [ec] = co_await timer->async_wait(kTuple);
      if (ec) co_return;
    }
  }

  // Retires old connections, closes idle ones above the minimum, opens missing idle ones. False once
  // the client is closed.
  bool TidyOnce() {
    std::vector<std::shared_ptr<Conn>> to_close;
    std::lock_guard lock(mu_);
    if (closed_) return false;
    auto now = SteadyClock::now();
    std::erase_if(conns_, [](const std::shared_ptr<Conn>& c) { return c->closed(); });
    if (opts_.max_conn_age.count() > 0) {
      for (auto& c : conns_) {
        if (now - c->created() >= opts_.max_conn_age) c->Retire();
      }
    }
    // Retired connections leave once drained.
    std::erase_if(conns_, [](const std::shared_ptr<Conn>& c) { return c->retiring() && c->CloseIfIdle(); });
    if (opts_.idle_timeout.count() > 0) {
      size_t active = 0;
      for (auto& c : conns_) active += c->retiring() ? 0 : 1;
      std::erase_if(conns_, [&](const std::shared_ptr<Conn>& c) {
        if (c->retiring() || active <= static_cast<size_t>(std::max(opts_.min_idle_conns, 0))) return false;
        if (c->load() != 0 || now - c->last_used() < opts_.idle_timeout) return false;
        if (!c->CloseIfIdle()) return false;
        --active;
        return true;
      });
    }
    size_t want = refusal_ ? 0 : static_cast<size_t>(std::clamp(opts_.min_idle_conns, 0, opts_.pool_size));
    size_t active = 0;
    for (auto& c : conns_) active += c->retiring() ? 0 : 1;
    while (active < want) {
      bool probe = false;
      Error refusal;
      if (!health_->MayDial(now, &probe, &refusal)) break;
      OpenLocked(probe);
      ++active;
    }
    return true;
  }

  const asio::any_io_executor ex_;
  RedisOptions opts_;                             // host: the first target; host_ is the current one
  const std::shared_ptr<detail::TlsClient> tls_;  // null: plain TCP
  const std::shared_ptr<RedisStats> stats_;

  mutable BriefMutex mu_;  // guards host_, refusal_, health_, conns_, subs_, closed_
  std::string host_;
  Error refusal_;
  std::shared_ptr<ServerHealth> health_;
  std::vector<std::shared_ptr<Conn>> conns_;
  std::vector<std::weak_ptr<Subscription>> subs_;
  bool closed_ = false;

  detail::HookSet hooks_;

  asio::strand<asio::any_io_executor> tidy_strand_;
  std::shared_ptr<SteadyTimer> tidy_timer_;  // used on tidy_strand_ only
};

}  // namespace

asio::awaitable<std::vector<Result<Reply>>> RedisClient::Sequence(
    std::vector<std::vector<std::string>> cmds) {
  std::vector<Result<Reply>> results;
  results.reserve(cmds.size());
  for (auto& c : cmds) results.push_back(co_await Command(std::move(c)));
  co_return results;
}

asio::awaitable<Error> RedisClient::Publish(std::string channel, std::string message) {
  std::vector<std::string> args;
  args.reserve(3);
  args.push_back("PUBLISH");
  args.push_back(std::move(channel));
  args.push_back(std::move(message));
  auto r = co_await Command(std::move(args));
  co_return r.err;
}

void detail::HookSet::Add(std::shared_ptr<Hook> hook) {
  std::lock_guard lock(mu_);
  auto next = std::make_shared<std::vector<std::shared_ptr<Hook>>>(
      hooks_ ? *hooks_ : std::vector<std::shared_ptr<Hook>>{});
  next->push_back(std::move(hook));
  hooks_ = std::move(next);
  any_.store(true, std::memory_order_release);
}

detail::HookSet::List detail::HookSet::Get() {
  if (!any_.load(std::memory_order_acquire)) return nullptr;
  std::lock_guard lock(mu_);
  return hooks_;
}

size_t RedisStats::CommandIndex(std::string_view name) {
  constexpr size_t kOther = kCommandNames.size() - 1;
  for (size_t i = 0; i < kOther; ++i) {
    std::string_view known = kCommandNames[i];
    if (known.size() == name.size() &&
        std::equal(known.begin(), known.end(), name.begin(),
                   [](char a, char b) { return a == (b >= 'a' && b <= 'z' ? char(b - 'a' + 'A') : b); })) {
      return i;
    }
  }
  return kOther;
}

RedisStats::Outcome RedisStats::OutcomeOf(const Error& err) {
  if (err.Ok()) return kOk;
  // Every failure of this side says where it comes from; the server's answers never start so.
  return err.Text().starts_with("redis: ") ? kFailed : kErrorReply;
}

void RedisStats::Record(std::string_view name, const Error& err, double seconds) {
  commands[CommandIndex(name)][OutcomeOf(err)].Inc();
  latency.Observe(seconds);
}

namespace {

Error CheckTopology(const RedisOptions& opts) {
  const bool sentinel = !opts.sentinel.master_name.empty();
  if (sentinel && opts.cluster) return Error("redis: sentinel and cluster cannot both be set");
  if (sentinel && opts.sentinel.addrs.empty()) return Error("redis: sentinel needs the sentinels' addrs");
  if (!sentinel && !opts.sentinel.addrs.empty()) return Error("redis: sentinel addrs need a masterName");
  if (opts.cluster && opts.addrs.empty() && opts.host.empty())
    return Error("redis: cluster needs seed addrs");
  if (!opts.cluster && !opts.addrs.empty())
    return Error("redis: addrs are the seeds of a cluster: set cluster");
  if (opts.cluster && opts.db > 0) return Error("redis: a cluster has database 0 only");
  return {};
}

std::shared_ptr<RedisClient> MakeClient(asio::any_io_executor ex, RedisOptions opts,
                                        std::shared_ptr<detail::TlsClient> tls) {
  if (!opts.sentinel.master_name.empty())
    return detail::MakeSentinelClient(ex, std::move(opts), std::move(tls));
  if (opts.cluster) return detail::MakeClusterClient(ex, std::move(opts), std::move(tls));
  return detail::MakeNodeClient(ex, std::move(opts), std::move(tls));
}

}  // namespace

std::shared_ptr<detail::NodeClient> detail::MakeNodeClient(asio::any_io_executor ex, RedisOptions opts,
                                                           std::shared_ptr<TlsClient> tls,
                                                           std::shared_ptr<RedisStats> stats, Error refuse) {
  auto c = std::make_shared<Client>(std::move(ex), std::move(opts), std::move(tls), std::move(stats));
  if (refuse) c->Refuse(refuse);
  c->StartTidy();
  return c;
}

Result<std::shared_ptr<RedisClient>> RedisClient::New(asio::any_io_executor ex, RedisOptions opts) {
  Result<std::shared_ptr<RedisClient>> out;
  if (Error e = CheckTopology(opts)) {
    out.err = e;
    return out;
  }
  auto tls = detail::LoadTls(opts);
  if (!tls.Ok()) {
    out.err = tls.err;
    return out;
  }
  out.value = MakeClient(std::move(ex), std::move(opts), std::move(tls.value));
  return out;
}

std::shared_ptr<RedisClient> RedisClient::Create(asio::any_io_executor ex, RedisOptions opts) {
  auto tls = detail::LoadTls(opts);
  Error bad = CheckTopology(opts);
  if (!tls.Ok() || bad) {
    // Every dial then fails at the handshake with the reason, as a connection failure does.
    tls.value = std::make_shared<detail::TlsClient>();
    tls.value->error = bad ? bad : tls.err;
    opts.sentinel = {};
    opts.cluster = false;
  }
  return MakeClient(std::move(ex), std::move(opts), std::move(tls.value));
}

}  // namespace kiv::db
