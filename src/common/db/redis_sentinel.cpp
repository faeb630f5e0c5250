// The Sentinel client: a node client whose server is the primary the sentinels name.
//
// The primary is learned two ways: every sentinel's "+switch-master" announcements, which move the pool
// the moment a failover ends, and a poll of SENTINEL get-master-addr-by-name once a second, which finds
// the primary at start, after a missed announcement, and after a failover that happened while every
// sentinel subscription was down. Each new connection checks ROLE, so an address that was demoted since
// it was named is refused instead of written to. Commands in flight on the old primary fail with an
// error naming the switch: whether they ran is unknown, so they are never sent again.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <mutex>
#include <optional>
#include <sstream>

#include "common/base/steady_timer.h"
#include "common/base/strconv.h"
#include "common/db/redis_conn.h"
#include "common/db/redis_node.h"
#include "common/log/log.h"

namespace kiv::db::detail {
namespace {
namespace asio = boost::asio;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::chrono::seconds kPollPeriod{1};
constexpr std::chrono::milliseconds kFirstAnswerStep{5};
constexpr size_t kSwitchQueue = 16;
constexpr std::string_view kSwitchChannel = "+switch-master";

std::string JoinHostPort(const std::string& ip, const std::string& port) {
  if (ip.find(':') != std::string::npos) return "[" + ip + "]:" + port;
  return ip + ":" + port;
}

}  // namespace

std::optional<std::string> SentinelPrimaryAddress(const std::string& ip, const std::string& port) {
  // Digits only: the port goes into the address as it was named, so a sign would stay in it.
  if (ip.empty() || port.empty() || port.front() < '0' || port.front() > '9') return std::nullopt;
  int64_t n = 0;
  if (ParseInt(port, 10, &n) != IntError::kNone || n < 1 || n > 65535) return std::nullopt;
  return JoinHostPort(ip, port);
}

namespace {

class SentinelClient final : public RedisClient {
 public:
  SentinelClient(asio::any_io_executor ex, RedisOptions opts, std::shared_ptr<TlsClient> tls)
      : ex_(std::move(ex)), opts_(std::move(opts)), poll_timer_(std::make_shared<SteadyTimer>(ex_)) {
    RedisOptions data = opts_;
    data.host.clear();
    data.sentinel = {};
    data.require_primary = true;
    data_ = MakeNodeClient(ex_, data, tls, nullptr,
                           Error("redis: primary of " + opts_.sentinel.master_name + " not known yet"));
    for (const auto& addr : opts_.sentinel.addrs) {
      RedisOptions s;
      s.host = addr;
      s.username = opts_.sentinel.username;
      s.password = opts_.sentinel.password;
      s.pool_size = 1;
      s.command_timeout = opts_.command_timeout;
      s.dial_timeout = opts_.dial_timeout;
      s.tls = opts_.tls;
      sentinels_.push_back(MakeNodeClient(ex_, s, tls));
    }
  }

  ~SentinelClient() override { Close(); }

  void Start() {
    std::weak_ptr<SentinelClient> weak = std::static_pointer_cast<SentinelClient>(shared_from_this());
    asio::co_spawn(ex_, Poll(weak, poll_timer_), asio::detached);
    for (auto& s : sentinels_) {
      auto sub = s->Subscribe({std::string(kSwitchChannel)}, kSwitchQueue);
      subs_.push_back(sub);
      asio::co_spawn(ex_, Listen(weak, sub), asio::detached);
    }
  }

  asio::awaitable<Result<Reply>> Command(std::vector<std::string> args) override {
    co_await FirstAnswer();
    co_return co_await data_->Command(std::move(args));
  }
  asio::awaitable<std::vector<Result<Reply>>> Pipeline(std::vector<std::vector<std::string>> cmds) override {
    co_await FirstAnswer();
    co_return co_await data_->Pipeline(std::move(cmds));
  }
  asio::awaitable<std::vector<Result<Reply>>> Sequence(std::vector<std::vector<std::string>> cmds) override {
    co_await FirstAnswer();
    co_return co_await data_->Sequence(std::move(cmds));
  }
  // Made on the primary (when known; otherwise it waits for the first switch) and moved with the pool.
  std::shared_ptr<Subscription> Subscribe(std::vector<std::string> channels, size_t queue_capacity) override {
    return data_->Subscribe(std::move(channels), queue_capacity);
  }
  void AddHook(std::shared_ptr<Hook> hook) override { data_->AddHook(std::move(hook)); }
  const RedisOptions& options() const override { return opts_; }
  const std::shared_ptr<RedisStats>& stats() const override { return data_->stats(); }

  void Close() override {
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
    }
    for (auto& sub : subs_) sub->Close();
    for (auto& s : sentinels_) s->Close();
    data_->Close();
    asio::post(ex_, [timer = poll_timer_] { timer->cancel(); });
  }

 private:
  // Commands issued before the sentinels were first asked would fail with "not known yet" for no better
  // reason than a start-up race: they wait (a dial and a command at most) for the first answer.
  asio::awaitable<void> FirstAnswer() {
    if (first_done_.load(std::memory_order_acquire)) co_return;
    SteadyTimer timer(co_await asio::this_coro::executor);
    const auto until = SteadyClock::now() + opts_.dial_timeout + opts_.command_timeout;
    while (!first_done_.load(std::memory_order_acquire) && SteadyClock::now() < until) {
      timer.expires_after(kFirstAnswerStep);
      co_await timer.async_wait(kTuple);
    }
  }

  static asio::awaitable<void> Poll(std::weak_ptr<SentinelClient> weak, std::shared_ptr<SteadyTimer> timer) {
    for (;;) {
      {
        auto self = weak.lock();
        if (!self || self->closed()) co_return;
        co_await self->AskSentinels();
        self->first_done_.store(true, std::memory_order_release);
      }
      timer->expires_after(kPollPeriod);
      auto [ec] = co_await timer->async_wait(kTuple);
      if (ec) co_return;
    }
  }

  // Follows the announcements of one sentinel: "<name> <old ip> <old port> <new ip> <new port>".
  static asio::awaitable<void> Listen(std::weak_ptr<SentinelClient> weak, std::shared_ptr<Subscription> sub) {
    for (;;) {
      auto msg = co_await sub->Receive();
      if (!msg.Ok()) co_return;
      std::istringstream in(msg.value.payload);
      std::string name, old_ip, old_port, ip, port;
      if (!(in >> name >> old_ip >> old_port >> ip >> port)) continue;
      auto self = weak.lock();
      if (!self) co_return;
      auto primary = SentinelPrimaryAddress(ip, port);
      if (primary && name == self->opts_.sentinel.master_name) self->Switch(*primary);
    }
  }

  // Asks the sentinels in turn, starting with the one that answered last, until one names the primary.
  asio::awaitable<void> AskSentinels() {
    std::string why;
    for (size_t i = 0; i < sentinels_.size(); ++i) {
      size_t at = (preferred_ + i) % sentinels_.size();
      std::vector<std::string> ask{"SENTINEL", "get-master-addr-by-name", opts_.sentinel.master_name};
      auto r = co_await sentinels_[at]->Command(std::move(ask));
      if (closed()) co_return;
      std::string where = sentinels_[at]->host() + ": ";
      if (!r.Ok()) {
        why = where + CauseText(r.err);
        continue;
      }
      const Reply& v = r.value;
      if (v.type != Reply::Type::kArray || v.elements.size() != 2) {
        why = where + "does not know " + opts_.sentinel.master_name;
        continue;
      }
      auto primary = SentinelPrimaryAddress(v.elements[0].str, v.elements[1].str);
      if (!primary) {
        why = where + "named no usable address for " + opts_.sentinel.master_name;
        continue;
      }
      preferred_ = at;
      Switch(*primary);
      co_return;
    }
    std::lock_guard lock(mu_);
    // A known primary stays in use while the sentinels are away; only without one do commands fail.
    if (primary_.empty() && !closed_) {
      data_->Refuse(
          Error("redis: no sentinel named the primary of " + opts_.sentinel.master_name + " (" + why + ")"));
    }
  }

  void Switch(const std::string& host) {
    // One switch at a time, from the check to the pool's move: a poll and an announcement handled at once
    // on two threads could otherwise move the pool in the opposite order to primary_'s writes, and leave it
    // on the old primary while primary_ names the new one.
    std::lock_guard turn(switch_mu_);
    std::string old;
    {
      std::lock_guard lock(mu_);
      if (closed_ || host == primary_) return;
      old = primary_;
      primary_ = host;
    }
    if (old.empty()) {
      log::Default().Infow("redis primary found", "master", opts_.sentinel.master_name, "addr", host);
      data_->Retarget(host, Error());
      return;
    }
    log::Default().Warnw("redis primary switched", "master", opts_.sentinel.master_name, "from", old, "to",
                         host);
    data_->Retarget(host, Error("redis: primary switched from " + old + " to " + host));
  }

  bool closed() {
    std::lock_guard lock(mu_);
    return closed_;
  }

  const asio::any_io_executor ex_;
  const RedisOptions opts_;
  std::shared_ptr<NodeClient> data_;
  std::vector<std::shared_ptr<NodeClient>> sentinels_;
  std::vector<std::shared_ptr<Subscription>> subs_;
  std::shared_ptr<SteadyTimer> poll_timer_;
  size_t preferred_ = 0;  // Poll only
  std::atomic<bool> first_done_{false};

  std::mutex switch_mu_;  // held by Switch throughout, taken before mu_
  std::mutex mu_;         // guards primary_, closed_
  std::string primary_;
  bool closed_ = false;
};

}  // namespace

std::shared_ptr<RedisClient> MakeSentinelClient(asio::any_io_executor ex, RedisOptions opts,
                                                std::shared_ptr<TlsClient> tls) {
  auto c = std::make_shared<SentinelClient>(std::move(ex), std::move(opts), std::move(tls));
  c->Start();
  return c;
}

}  // namespace kiv::db::detail
