// Nacos configuration client: login with token renewal, fetch with server fail-over, long-poll listeners
// on a thread of the client's own, and a private log file.
//
// Failed requests are not logged one by one: the first failure of a poll or fetch is one ERROR line with
// its cause, the first success after it one INFO line with the time it took, and in between at most one
// summary every 10 s (a listener retries every few seconds for as long as the server stays away).
//
// The cache directory is created (owner-only) but the client writes no snapshot into it: snapshots are
// never loaded back, and the server configuration they would hold carries the Redis password.
#include "common/config/nacos_client.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "common/base/clock.h"
#include "common/base/outage.h"
#include "common/base/steady_timer.h"
#include "common/config/nacos_http.h"

namespace kiv::config {
namespace {

namespace asio = boost::asio;

constexpr off_t kLogRotateBytes = 16 << 20;
constexpr size_t kExcerptBytes = 256;
constexpr std::chrono::seconds kSummaryPeriod{10};

int LevelRank(std::string_view level) {
  if (level == "debug") return 0;
  if (level == "info") return 1;
  if (level == "warn") return 2;
  if (level == "error") return 3;
  return -1;
}

std::string ServerName(const NacosServer& s) {
  if (s.host.find(':') != std::string::npos) return fmt::format("[{}]:{}", s.host, s.port);
  return fmt::format("{}:{}", s.host, s.port);
}

// A short, printable piece of a server's answer for error texts.
std::string Excerpt(std::string_view body) {
  std::string out;
  for (unsigned char c : body.substr(0, kExcerptBytes)) out.push_back(c >= 0x20 && c < 0x7f ? char(c) : '?');
  if (body.size() > kExcerptBytes) out += "...";
  return out;
}

std::string KeyText(const NacosConfigKey& k) {
  return fmt::format("dataId=\"{}\" group=\"{}\" namespace=\"{}\"", k.data_id, k.group, k.tenant);
}

// Creates dir and its missing parents owner-only; the directory itself must end up a real directory
// of this user with no access for others.
Error PrepareDir(const std::string& dir) {
  if (dir.empty()) return Error("nacos: empty directory setting");
  std::string path;
  size_t pos = 0;
  while (pos != std::string::npos) {
    pos = dir.find('/', pos + 1);
    path = dir.substr(0, pos);
    if (path.empty()) continue;
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
      return Error(fmt::format("nacos: cannot create directory {}: {}", path, std::strerror(errno)));
    }
  }
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    return Error(fmt::format("nacos: cannot inspect directory {}: {}", dir, std::strerror(errno)));
  }
  if (!S_ISDIR(st.st_mode)) return Error(fmt::format("nacos: {} is not a directory", dir));
  if (st.st_uid != ::geteuid()) return Error(fmt::format("nacos: directory {} belongs to another user", dir));
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) {
    return Error(fmt::format("nacos: cannot make directory {} private: {}", dir, std::strerror(errno)));
  }
  return {};
}

// The client's own log: one file under the log directory, owner-only, rotated once past 16 MiB.
class ClientLog {
 public:
  ClientLog(std::string dir, int min_rank, std::string password)
      : path_(std::move(dir) + "/nacos-client.log"), min_rank_(min_rank), password_(std::move(password)) {}
  ~ClientLog() {
    if (fd_ >= 0) ::close(fd_);
  }

  void Write(int rank, std::string_view level, std::string_view text) {
    if (rank < min_rank_) return;
    auto now = std::chrono::system_clock::to_time_t(Clock::Now());
    std::tm tm{};
    ::gmtime_r(&now, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &tm);
    std::string line = fmt::format("{} {} {}", stamp, level, text);
    line = Redact(Redact(std::move(line), password_), UrlEncode(password_));
    for (char& c : line) {
      if (c == '\n' || c == '\r') c = ' ';
    }
    line.push_back('\n');
    std::lock_guard lock(mu_);
    if (fd_ < 0) Open();
    if (fd_ < 0) return;
    struct stat st {};
    if (::fstat(fd_, &st) == 0 && st.st_size > kLogRotateBytes) {
      ::close(fd_);
      fd_ = -1;
      (void)::rename(path_.c_str(), (path_ + ".1").c_str());
      Open();
      if (fd_ < 0) return;
    }
    (void)!::write(fd_, line.data(), line.size());
  }

 private:
  void Open() { fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600); }

  const std::string path_;
  const int min_rank_;
  const std::string password_;
  std::mutex mu_;  // guards fd_; writes of both threads (caller's and listener's) come here
  int fd_ = -1;
};

// How one server's answer to a fetch settles the fetch.
struct FetchOutcome {
  enum class Kind { kFound, kNotFound, kRefused, kUnanswered };
  Kind kind = Kind::kUnanswered;
  std::string content;
  std::string error;  // for every kind but kFound
};

}  // namespace

struct NacosClient::Impl {
  struct Listener {
    NacosConfigKey key;
    std::string md5;
    std::vector<NacosChangeCallback> callbacks;
  };

  Impl(std::vector<NacosServer> s, NacosClientConfig c)
      : servers(std::move(s)),
        config(std::move(c)),
        log(config.log_dir, LevelRank(config.log_level), config.password) {}

  ~Impl() {
    Stop();
    // Pending coroutine frames go with the io_context, before the members they point into.
    ioc.reset();
  }

  void Debug(std::string_view text) { log.Write(0, "DEBUG", text); }
  void Info(std::string_view text) { log.Write(1, "INFO", text); }
  void Warn(std::string_view text) { log.Write(2, "WARN", text); }
  void Severe(std::string_view text) { log.Write(3, "ERROR", text); }

  // A poll or fetch that got no usable answer (no server answered, or one refused it).
  void RequestFailed(const std::string& cause) {
    OutageLog::Line line;
    {
      std::lock_guard lock(mu);
      line = reach.Failed(SteadyClock::now(), 1);
    }
    WriteReach(line, cause);
  }
  // A poll or fetch that a server answered.
  void RequestAnswered() {
    OutageLog::Line line;
    {
      std::lock_guard lock(mu);
      line = reach.Answered(SteadyClock::now());
    }
    WriteReach(line, "");
  }
  void WriteReach(const OutageLog::Line& line, const std::string& cause) {
    auto secs = [](SteadyClock::duration d) { return std::chrono::duration<double>(d).count(); };
    switch (line.event) {
      case OutageLog::Event::kNone:
        return;
      case OutageLog::Event::kDown:
        Severe(Clean("nacos unreachable: " + cause));
        return;
      case OutageLog::Event::kStillDown:
        Warn(Clean(
            fmt::format("nacos still unreachable after {:.1f} s, {} failed requests since the last line: {}",
                        secs(line.down_for), line.failures, cause)));
        return;
      case OutageLog::Event::kUp:
        Info(fmt::format("nacos reachable again after {:.1f} s, {} failed requests", secs(line.down_for),
                         line.failures));
        return;
    }
  }

  std::string Clean(std::string text) const {
    return Redact(Redact(std::move(text), config.password), UrlEncode(config.password));
  }

  NacosConfigKey Key(const std::string& data_id, const std::string& group) const {
    return NacosConfigKey{data_id, group, config.namespace_id};
  }

  HttpLimits Limits(std::chrono::milliseconds deadline) const {
    HttpLimits l;
    l.deadline = deadline;
    l.body_limit = config.body_limit;
    return l;
  }

  // Query suffix "&accessToken=..." for the current token, logging in first when a user name is set and
  // no token is valid. Empty without a user name. `refused` tells a rejected login (which settles a
  // request) from a server that did not answer (where the next server is worth a try).
  struct TokenOutcome {
    Result<std::string> query;
    bool refused = false;
  };
  asio::awaitable<TokenOutcome> TokenQuery(const NacosServer& server) {
    if (config.username.empty()) co_return TokenOutcome{};
    {
      std::lock_guard lock(mu);
      if (!token.empty() && Clock::Now() < token_refresh_at) {
        co_return TokenOutcome{{"&accessToken=" + UrlEncode(token), {}}};
      }
    }
    HttpCall call;
    call.post = true;
    call.target = "/v1/auth/login";
    call.body = EncodeForm({{"username", config.username}, {"password", config.password}});
    auto started = Clock::Now();
    auto answer = co_await HttpRoundTrip(server, std::move(call), Limits(config.timeout));
    if (!answer.Ok()) co_return TokenOutcome{{{}, Error("login: " + answer.err.Text())}};
    // The refusal's body is left out on purpose: some servers echo the submitted form.
    if (answer.value.status != 200) {
      std::string text =
          fmt::format("{}: login refused (http status {})", ServerName(server), answer.value.status);
      co_return TokenOutcome{{{}, Error(text)}, answer.value.status < 500};
    }
    auto parsed = ParseLoginAnswer(answer.value.body);
    if (!parsed.Ok()) co_return TokenOutcome{{{}, Error(ServerName(server) + ": " + parsed.err.Text())}};
    // Renew once nine tenths of the lifetime are gone, so a token never expires in flight.
    auto ttl = std::chrono::seconds(std::max<int64_t>(parsed.value.ttl_seconds, 0));
    {
      std::lock_guard lock(mu);
      token = parsed.value.access_token;
      token_refresh_at = started + ttl - ttl / 10;
    }
    Info(fmt::format("logged in at {}, token valid for {} s", ServerName(server), ttl.count()));
    co_return TokenOutcome{{"&accessToken=" + UrlEncode(parsed.value.access_token), {}}};
  }

  void DropToken(const std::string& query) {
    std::lock_guard lock(mu);
    if (!token.empty() && query == "&accessToken=" + UrlEncode(token)) token.clear();
  }

  asio::awaitable<FetchOutcome> FetchFrom(const NacosServer& server, const NacosConfigKey& key) {
    for (int attempt = 0;; ++attempt) {
      auto [tq, refused] = co_await TokenQuery(server);
      if (!tq.Ok()) {
        co_return FetchOutcome{refused ? FetchOutcome::Kind::kRefused : FetchOutcome::Kind::kUnanswered, "",
                               tq.err.Text()};
      }
      HttpCall call;
      call.target = "/v1/cs/configs?dataId=" + UrlEncode(key.data_id) + "&group=" + UrlEncode(key.group) +
                    "&tenant=" + UrlEncode(key.tenant) + tq.value;
      auto answer = co_await HttpRoundTrip(server, std::move(call), Limits(config.timeout));
      if (!answer.Ok()) co_return FetchOutcome{FetchOutcome::Kind::kUnanswered, "", answer.err.Text()};
      unsigned status = answer.value.status;
      if (status == 200) co_return FetchOutcome{FetchOutcome::Kind::kFound, std::move(answer.value.body), ""};
      std::string text =
          fmt::format("{}: http status {}: {}", ServerName(server), status, Excerpt(answer.value.body));
      if (status == 404) co_return FetchOutcome{FetchOutcome::Kind::kNotFound, "", text};
      // A refused token may have been revoked or expired early: log in once more and retry.
      if (status == 403 && !tq.value.empty() && attempt == 0) {
        DropToken(tq.value);
        continue;
      }
      if (status >= 500) co_return FetchOutcome{FetchOutcome::Kind::kUnanswered, "", text};
      co_return FetchOutcome{FetchOutcome::Kind::kRefused, "", text};
    }
  }

  // Tries the servers in turn from the last one that answered; the first settling answer wins.
  asio::awaitable<FetchOutcome> Fetch(const NacosConfigKey& key) {
    size_t start;
    {
      std::lock_guard lock(mu);
      if (closed) co_return FetchOutcome{FetchOutcome::Kind::kUnanswered, "", "client closed"};
      start = current;
    }
    std::vector<std::string> errors;
    for (size_t i = 0; i < servers.size(); ++i) {
      size_t idx = (start + i) % servers.size();
      FetchOutcome out = co_await FetchFrom(servers[idx], key);
      if (out.kind != FetchOutcome::Kind::kUnanswered) {
        std::lock_guard lock(mu);
        current = idx;
        if (out.kind == FetchOutcome::Kind::kFound) fetched_md5[key] = ContentMd5(out.content);
        if (out.kind == FetchOutcome::Kind::kNotFound) fetched_md5[key] = "";
      }
      if (out.kind == FetchOutcome::Kind::kFound) {
        Debug(fmt::format("fetched {} from {} ({} bytes)", KeyText(key), ServerName(servers[idx]),
                          out.content.size()));
        RequestAnswered();
        co_return out;
      }
      Debug(fmt::format("fetch {} failed: {}", KeyText(key), out.error));
      if (out.kind == FetchOutcome::Kind::kNotFound) RequestAnswered();
      if (out.kind == FetchOutcome::Kind::kRefused)
        RequestFailed(fmt::format("fetch {}: {}", KeyText(key), out.error));
      if (out.kind != FetchOutcome::Kind::kUnanswered) co_return out;
      errors.push_back(std::move(out.error));
    }
    std::string joined;
    for (const auto& e : errors) joined += (joined.empty() ? "" : "; ") + e;
    RequestFailed(fmt::format("fetch {}: {}", KeyText(key), joined));
    co_return FetchOutcome{FetchOutcome::Kind::kUnanswered, "", joined};
  }

  asio::awaitable<Result<std::string>> GetConfig(NacosConfigKey key) {
    FetchOutcome out;
    try {
      out = co_await Fetch(key);
    } catch (const std::exception& e) {
      out = FetchOutcome{FetchOutcome::Kind::kUnanswered, "", e.what()};
    }
    if (out.kind == FetchOutcome::Kind::kFound) co_return Result<std::string>{std::move(out.content), {}};
    co_return Result<std::string>{
        {}, Error(Clean(fmt::format("nacos: get config {}: {}", KeyText(key), out.error)))};
  }

  // One long-poll round on the current server: the keys the server reports changed, empty when the
  // server held the request for the whole interval without a change.
  asio::awaitable<Result<std::vector<NacosConfigKey>>> Poll(const Listener& l) {
    size_t idx;
    {
      std::lock_guard lock(mu);
      idx = current;
    }
    const NacosServer& server = servers[idx];
    auto advance = [&] {
      std::lock_guard lock(mu);
      if (current == idx) current = (idx + 1) % servers.size();
    };
    auto [tq, refused] = co_await TokenQuery(server);
    if (!tq.Ok()) {
      if (!refused) advance();
      co_return Result<std::vector<NacosConfigKey>>{{}, tq.err};
    }
    HttpCall call;
    call.post = true;
    call.target = "/v1/cs/configs/listener" + (tq.value.empty() ? "" : "?" + tq.value.substr(1));
    call.body = EncodeForm({{"Listening-Configs", EncodeListeningConfigs({{l.key, l.md5}})}});
    call.headers.emplace_back("Long-Pulling-Timeout", std::to_string(config.listen_interval.count()));
    auto answer =
        co_await HttpRoundTrip(server, std::move(call), Limits(config.listen_interval + config.timeout));
    if (!answer.Ok()) {
      advance();
      co_return Result<std::vector<NacosConfigKey>>{{}, answer.err};
    }
    if (answer.value.status != 200) {
      if (answer.value.status == 403) DropToken(tq.value);
      if (answer.value.status >= 500) advance();
      co_return Result<std::vector<NacosConfigKey>>{
          {},
          Error(fmt::format("{}: http status {}: {}", ServerName(server), answer.value.status,
                            Excerpt(answer.value.body)))};
    }
    co_return ParseChangedConfigs(answer.value.body);
  }

  asio::awaitable<void> Sleep(std::chrono::milliseconds d) {
    SteadyTimer timer(co_await asio::this_coro::executor, d);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }

  void Deliver(Listener& l, const std::string& content) {
    for (const auto& cb : l.callbacks) {
      try {
        cb(l.key.tenant, l.key.group, l.key.data_id, content);
      } catch (const std::exception& e) {
        Warn(fmt::format("change callback for {} failed: {}", KeyText(l.key), e.what()));
      }
    }
  }

  // One poll and, when the server reports a change, one fetch. False when either failed, which sends the
  // loop into back-off.
  asio::awaitable<bool> ListenRound(Listener& l, std::chrono::milliseconds idle_pause) {
    auto started = SteadyClock::now();
    auto changed = co_await Poll(l);
    if (!changed.Ok()) {
      RequestFailed(fmt::format("listen {}: {}", KeyText(l.key), changed.err.Text()));
      co_return false;
    }
    RequestAnswered();
    if (std::find(changed.value.begin(), changed.value.end(), l.key) == changed.value.end()) {
      // A server that answers at once without holding the request must not turn this into a busy loop.
      if (SteadyClock::now() - started < config.listen_interval / 10) co_await Sleep(idle_pause);
      co_return true;
    }
    FetchOutcome out = co_await Fetch(l.key);
    if (out.kind == FetchOutcome::Kind::kNotFound) {
      // Removed on the server: keep the last content and wait for the data id to come back.
      Info(fmt::format("{} was removed on the server", KeyText(l.key)));
      l.md5.clear();
      co_return true;
    }
    if (out.kind != FetchOutcome::Kind::kFound) co_return false;
    std::string md5 = ContentMd5(out.content);
    if (md5 == l.md5) co_return true;
    l.md5 = md5;
    Info(fmt::format("{} changed ({} bytes)", KeyText(l.key), out.content.size()));
    Deliver(l, out.content);
    co_return true;
  }

  // Runs until the client's io_context stops.
  asio::awaitable<void> ListenLoop(std::shared_ptr<Listener> l) {
    auto backoff = config.listen_backoff;
    Debug(fmt::format("listening to {}", KeyText(l->key)));
    for (;;) {
      bool ok = false;
      try {
        ok = co_await ListenRound(*l, backoff);
      } catch (const std::exception& e) {
        RequestFailed(fmt::format("listen {}: {}", KeyText(l->key), e.what()));
      }
      if (ok) {
        backoff = config.listen_backoff;
        continue;
      }
      co_await Sleep(backoff);
      backoff = std::min(backoff * 2, config.listen_backoff_max);
    }
  }

  // Runs on the client's thread.
  void AddListener(const NacosConfigKey& key, NacosChangeCallback cb) {
    auto it = listeners.find(key);
    if (it != listeners.end()) {
      it->second->callbacks.push_back(std::move(cb));
      return;
    }
    auto l = std::make_shared<Listener>();
    l->key = key;
    {
      std::lock_guard lock(mu);
      auto m = fetched_md5.find(key);
      if (m != fetched_md5.end()) l->md5 = m->second;
    }
    l->callbacks.push_back(std::move(cb));
    listeners.emplace(key, l);
    asio::co_spawn(*ioc, ListenLoop(l), asio::detached);
  }

  void Stop() {
    if (work) work.reset();
    if (ioc) ioc->stop();
    if (thread.joinable()) thread.join();
  }

  const std::vector<NacosServer> servers;
  const NacosClientConfig config;
  ClientLog log;

  // Guards the values below; touched from the caller's thread (fetch) and the client's (listeners).
  std::mutex mu;
  size_t current = 0;  // the server that answered last; requests start there
  std::string token;
  Clock::time_point token_refresh_at{};
  std::map<NacosConfigKey, std::string> fetched_md5;  // digest of the content each fetch last saw
  OutageLog reach{kSummaryPeriod};                    // whether requests get answers, for the log
  bool closed = false;
  bool started = false;

  // Only on the client's thread once it runs.
  std::map<NacosConfigKey, std::shared_ptr<Listener>> listeners;

  std::thread thread;
  std::unique_ptr<asio::io_context> ioc = std::make_unique<asio::io_context>(1);
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
};

Result<std::shared_ptr<NacosClient>> NacosClient::Create(std::vector<NacosServer> servers,
                                                         NacosClientConfig config) {
  if (std::none_of(servers.begin(), servers.end(), [](const NacosServer& s) { return !s.host.empty(); })) {
    return {nullptr, Error("nacos: no server address given (NACOS_HOSTS is empty)")};
  }
  if (LevelRank(config.log_level) < 0) {
    return {nullptr, Error(fmt::format("nacos: unknown client log level \"{}\"", config.log_level))};
  }
  if (config.timeout.count() <= 0 || config.listen_interval.count() <= 0 ||
      config.listen_backoff.count() <= 0) {
    return {nullptr, Error("nacos: timeouts must be positive")};
  }
  if (Error err = PrepareDir(config.log_dir)) return {nullptr, err};
  if (Error err = PrepareDir(config.cache_dir)) return {nullptr, err};
  auto impl = std::make_unique<Impl>(std::move(servers), std::move(config));
  std::string names;
  for (const auto& s : impl->servers) names += (names.empty() ? "" : ",") + ServerName(s) + s.context_path;
  impl->Info(fmt::format("client created: servers {} namespace \"{}\" login {}", names,
                         impl->config.namespace_id, impl->config.username.empty() ? "off" : "on"));
  return {std::shared_ptr<NacosClient>(new NacosClient(std::move(impl))), {}};
}

NacosClient::NacosClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

NacosClient::~NacosClient() = default;

asio::awaitable<Result<std::string>> NacosClient::AsyncGetConfig(std::string data_id, std::string group) {
  auto keep = shared_from_this();
  co_return co_await impl_->GetConfig(impl_->Key(data_id, group));
}

Result<std::string> NacosClient::GetConfig(const std::string& data_id, const std::string& group) {
  asio::io_context ctx(1);
  Result<std::string> out{{}, Error("nacos: fetch did not run")};
  asio::co_spawn(ctx, impl_->GetConfig(impl_->Key(data_id, group)),
                 [&out](std::exception_ptr ep, Result<std::string> r) {
                   if (ep) {
                     out = Result<std::string>{{}, Error("nacos: fetch failed")};
                   } else {
                     out = std::move(r);
                   }
                 });
  ctx.run();
  return out;
}

Error NacosClient::ListenConfig(const std::string& data_id, const std::string& group,
                                NacosChangeCallback callback) {
  Impl& im = *impl_;
  {
    std::lock_guard lock(im.mu);
    if (im.closed) return Error("nacos: client closed");
    if (!im.started) {
      im.started = true;
      im.work.emplace(im.ioc->get_executor());
      im.thread = std::thread([&im] { im.ioc->run(); });
    }
    // Posted under the lock, so a concurrent Close cannot take the io_context away in between.
    asio::post(*im.ioc, [&im, key = im.Key(data_id, group), cb = std::move(callback)]() mutable {
      im.AddListener(key, std::move(cb));
    });
  }
  return {};
}

void NacosClient::Close() {
  Impl& im = *impl_;
  {
    std::lock_guard lock(im.mu);
    if (im.closed) return;
    im.closed = true;
  }
  im.Stop();
  // The listeners (and the callbacks they hold) go with the io_context's pending work.
  im.ioc.reset();
  im.listeners.clear();
}

const std::vector<NacosServer>& NacosClient::servers() const { return impl_->servers; }
const NacosClientConfig& NacosClient::config() const { return impl_->config; }

}  // namespace kiv::config
