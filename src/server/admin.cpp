#include "server/admin.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "common/base/clock.h"
#include "common/base/metrics.h"
#include "common/base/stdout.h"
#include "common/base/steady_timer.h"
#include "common/base/strconv.h"
#include "util/local_settings.h"
#include "util/log.h"

namespace kiv::server {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

// Awaited operations hand back their error code as a value instead of throwing, so a dropped peer
// is an ordinary branch in the loops below.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// A scraper or a probe needs a handful; more are refused at once rather than queued.
constexpr int kMaxConnections = 32;
// A request must arrive whole within this time (also between two requests of a kept-alive connection).
constexpr std::chrono::seconds kRequestTimeout{10};
// In bytes, applied to the request head and, separately, to its body. No page reads a body, so a
// small bound is enough.
constexpr size_t kHeaderLimit = 8 * 1024;

using Labels = std::initializer_list<std::pair<std::string_view, std::string_view>>;

// Writes one counter family with a sample per array slot. Both arrays share N, so a name list of
// another length does not compile, but their order is not checked: counters[i] is published under
// values[i], and reordering one array alone would mislabel the figures.
template <size_t N>
void Counters(metrics::Exposition& out, std::string_view name, std::string_view label, std::string_view help,
              const std::array<metrics::Counter, N>& counters,
              const std::array<std::string_view, N>& values) {
  out.Family(name, "counter", help);
  for (size_t i = 0; i < N; ++i) out.Sample(name, counters[i].Value(), Labels{{label, values[i]}});
}

void Gauge(metrics::Exposition& out, std::string_view name, std::string_view help, int64_t value) {
  out.Family(name, "gauge", help);
  out.Sample(name, value);
}

}  // namespace

Result<tcp::endpoint> ParseAdminAddress(std::string_view text) {
  using R = Result<tcp::endpoint>;
  auto bad = [&](std::string_view why) {
    return R{{}, Error("KIV_ADMIN_ADDR=" + Quote(text) + ": " + std::string(why) + " (want host:port)")};
  };
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return bad("no port");
  std::string_view host = text.substr(0, colon);
  std::string_view port_text = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  int64_t port = 0;
  // The range is checked on the 64-bit value, before the cast to uint16_t below: 65536 is refused
  // here, where the cast alone would turn it into 0.
  if (ParseInt(port_text, 10, &port) != IntError::kNone || port <= 0 || port > 65535) return bad("bad port");
  if (port == 8000) return bad("port 8000 belongs to the node listener");
  if (host.empty()) host = "0.0.0.0";
  // With an error code the parse reports a bad host instead of throwing. No name is looked up, so
  // "localhost" is refused.
  boost::system::error_code ec;
  auto address = asio::ip::make_address(std::string(host), ec);
  if (ec) return bad("the host must be a numeric address");
  return R{tcp::endpoint(address, uint16_t(port)), Error()};
}

// Lists the conditions that fail, in a fixed order. It decides "ready" by itself, from an empty
// list, while the HTTP status comes from Ready(); a condition added to one must be added to the
// other, or status and body would disagree. In local mode with the listener down the result is
// {"ready":false,"missing":["listener"]}.
std::string Readiness::Json() const {
  std::string missing;
  auto add = [&](bool ok, std::string_view what) {
    if (ok) return;
    if (!missing.empty()) missing += ',';
    missing += '"';
    missing += what;
    missing += '"';
  };
  add(listener, "listener");
  add(local_mode || redis, "redis");
  add(local_mode || subscription, "subscription");
  if (missing.empty()) return R"({"ready":true})";
  return R"({"ready":false,"missing":[)" + missing + "]}";
}

struct AdminServer::Shared {
  explicit Shared(asio::io_context& io) : strand(asio::make_strand(io)), acceptor(io) {}
  // The accept loop, the probe and Close's handler take turns here: Close comes from any thread, and an
  // acceptor or timer is not safe to close or cancel while another thread starts a wait on it.
  asio::strand<asio::io_context::executor_type> strand;
  tcp::acceptor acceptor;
  std::atomic<bool> closed{false};
  std::atomic<int64_t> last_pong_ns{0};  // steady time of Redis's last answer to the probe; 0: none yet
  std::atomic<int> connections{0};
  std::shared_ptr<SteadyTimer> probe_timer;
};

// Creates the acceptor without opening it. The service is kept by reference and must outlive this
// object.
AdminServer::AdminServer(Service& service, std::string version, std::function<unsigned()> loop_threads)
    : service_(service),
      version_(std::move(version)),
      loop_threads_(std::move(loop_threads)),
      shared_(std::make_shared<Shared>(service.io)) {}

AdminServer::~AdminServer() { Close(); }

// Each step runs only if the ones before it succeeded, so the error returned is that of the first
// step that failed.
Error AdminServer::Listen(const tcp::endpoint& at) {
  boost::system::error_code ec;
  std::string where = at.address().to_string() + ":" + std::to_string(at.port());
  shared_->acceptor.open(at.protocol(), ec);
  // Must come before bind: it lets a restarted process take the port while old connections still
  // linger in TIME_WAIT.
  if (!ec) shared_->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) shared_->acceptor.bind(at, ec);
  if (!ec) shared_->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Error("admin listener " + where + ": " + ec.message());
  return Error();
}

// The port really bound, which matters when Listen was given port 0 and the system chose one.
// Returns 0 when the acceptor is not open.
uint16_t AdminServer::Port() const {
  boost::system::error_code ec;
  auto ep = shared_->acceptor.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

// The coroutines below keep Shared alive; they reach the server itself only while it is open.
namespace {

// Serves one connection, its requests strictly one after another. The caller has already counted
// the connection.
asio::awaitable<void> ServeAdmin(std::shared_ptr<AdminServer::Shared> shared, const AdminServer* server,
                                 tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  // Lives across requests because a read may also take in the start of the next one. The parser,
  // in contrast, serves for one message and is made anew each turn.
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(kHeaderLimit);
    // Set once per turn and not renewed before the write, so reading the request and sending the
    // answer share the same ten seconds.
    stream.expires_after(kRequestTimeout);
    auto [ec, n] = co_await http::async_read(stream, buffer, parser, kTuple);
    (void)n;
    // The flag is looked at after the wait and before the server pointer is used, since the server
    // may have been closed meanwhile. A timeout, a hang-up or an oversized head ends the
    // connection without an answer.
    if (ec || shared->closed.load()) break;
    auto& req = parser.get();
    AdminServer::Answer a;
    try {
      a = server->Handle(std::string_view(req.method_string().data(), req.method_string().size()),
                         std::string_view(req.target().data(), req.target().size()));
    } catch (const std::exception& e) {
      // A page that could not be made (out of memory, most likely) is a failed request, not a failed loop.
      util::Glog().Errorw("admin request failed", "error", std::string_view(e.what()));
      a = {500, "text/plain; charset=utf-8", "internal error\n"};
    }
    http::response<http::string_body> res{http::status(a.status), req.version()};
    res.set(http::field::content_type, a.content_type);
    res.set(http::field::cache_control, "no-store");
    res.keep_alive(req.keep_alive());
    // For HEAD the text stays in a.body, so its size is still known below.
    if (req.method() != http::verb::head) res.body() = std::move(a.body);
    res.prepare_payload();
    // Must follow prepare_payload, which sets the length from the empty body. HEAD /healthz thus
    // announces 3, the length GET would send.
    if (req.method() == http::verb::head) res.content_length(a.body.size());
    auto [wec, wn] = co_await http::async_write(stream, res, kTuple);
    (void)wn;
    if (wec || !res.keep_alive()) break;
  }
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  stream.socket().close(ignored);
  // Every break above leads here, so the place counted by AcceptLoop is given back once the socket
  // is closed.
  shared->connections.fetch_sub(1);
}

asio::awaitable<void> AcceptLoop(std::shared_ptr<AdminServer::Shared> shared, const AdminServer* server) {
  // Wait after a failed accept: 10, 20, 40 and so on to 640, then 1000 ms at each further failure.
  // One successful accept sets it back to 0.
  std::chrono::milliseconds pause(0);
  while (!shared->closed.load()) {
    auto [ec, socket] = co_await shared->acceptor.async_accept(kTuple);
    if (shared->closed.load()) break;
    if (ec) {
      if (ec == asio::error::operation_aborted) break;
      // Out of descriptors, most likely: the node listener's trouble too; try again after a pause.
      pause = std::min(std::max(pause * 2, std::chrono::milliseconds(10)), std::chrono::milliseconds(1000));
      util::Glog().Errorw("admin accept error; retrying", "error", ec.message());
      SteadyTimer timer(co_await asio::this_coro::executor);
      timer.expires_after(pause);
      co_await timer.async_wait(kTuple);
      continue;
    }
    pause = std::chrono::milliseconds(0);
    // fetch_add returns the count before this socket: 31 admits it as the 32nd, while 32 means
    // full, so the addition is undone and the socket closed.
    if (shared->connections.fetch_add(1) >= kMaxConnections) {
      shared->connections.fetch_sub(1);
      boost::system::error_code ignored;
      socket.close(ignored);
      continue;
    }
    asio::co_spawn(shared->acceptor.get_executor(), ServeAdmin(shared, server, std::move(socket)),
                   asio::detached);
  }
}

// Only a successful answer moves the stored time. A failed PING does not clear it, so one lost
// answer does not flip readiness; the time simply grows old. The period starts after the reply, so
// PINGs are a second plus the reply time apart.
asio::awaitable<void> Probe(std::shared_ptr<AdminServer::Shared> shared,
                            std::shared_ptr<db::RedisClient> redis) {
  auto timer = shared->probe_timer;
  while (!shared->closed.load()) {
    std::vector<std::string> ping{"PING"};
    auto r = co_await redis->Command(std::move(ping));
    if (r.Ok()) shared->last_pong_ns.store(SteadyClock::NowNs());
    // Close may have cancelled the timer while the command was pending, when there was no wait to
    // cancel. Without this check the loop would sleep one more period.
    if (shared->closed.load()) break;
    timer->expires_after(AdminServer::kProbePeriod);
    co_await timer->async_wait(kTuple);
  }
}

}  // namespace

void AdminServer::Start() {
  // The service itself reads these settings on its first report; this reading only tells the mode.
  local_mode_ = util::ReadLocalSettings().value_or(util::LocalSettings{}).mode == 1;
  asio::co_spawn(shared_->strand, AcceptLoop(shared_, this), asio::detached);
  if (service_.stores && service_.stores->redis()) {
    shared_->probe_timer = std::make_shared<SteadyTimer>(service_.io);
    asio::co_spawn(shared_->strand, Probe(shared_, service_.stores->redis()), asio::detached);
  }
}

void AdminServer::Close() {
  if (shared_->closed.exchange(true)) return;
  asio::post(shared_->strand, [shared = shared_] {
    boost::system::error_code ec;
    shared->acceptor.close(ec);
    if (shared->probe_timer) shared->probe_timer->cancel();
  });
}

Readiness AdminServer::Ready() const {
  Readiness r;
  r.local_mode = local_mode_;
  r.listener = service_.gateway.metrics.listener_up.Value() == 1;
  int64_t pong = shared_->last_pong_ns.load();
  // The zero test is needed because the steady clock's start is arbitrary, and soon after it a 0
  // would pass for a recent answer. An answer 4 s old counts, one 6 s old does not.
  r.redis = pong != 0 && SteadyClock::NowNs() - pong <= std::chrono::nanoseconds(kProbeWindow).count();
  r.subscription = service_.stores && service_.stores->redis() &&
                   service_.stores->redis()->stats()->subscriptions_up.Value() > 0;
  return r;
}

// The path is judged before the method: POST /metrics gets 405, POST /other gets 404. HEAD gets
// the full answer here, and ServeAdmin leaves the body out.
AdminServer::Answer AdminServer::Handle(std::string_view method, std::string_view target) const {
  // A query string is ignored: "/readyz?x=1" is served as "/readyz".
  if (size_t q = target.find('?'); q != std::string_view::npos) target = target.substr(0, q);
  constexpr std::string_view kText = "text/plain; charset=utf-8";
  constexpr std::string_view kJson = "application/json";
  if (target != "/metrics" && target != "/healthz" && target != "/readyz") {
    return {404, std::string(kText), "not found; try /metrics, /healthz or /readyz\n"};
  }
  if (method != "GET" && method != "HEAD") return {405, std::string(kText), "only GET and HEAD\n"};
  if (target == "/metrics") return {200, "text/plain; version=0.0.4; charset=utf-8", RenderMetrics()};
  // Answering at all means a loop thread took this request: the loop turns.
  if (target == "/healthz") return {200, std::string(kText), "ok\n"};
  // One reading serves both status and body, so an answer that ages out in between cannot make
  // them contradict each other.
  Readiness r = Ready();
  return {r.Ready() ? 200 : 503, std::string(kJson), r.Json() + "\n"};
}

// Built afresh for each request. The figures are read one by one with no common lock, so related
// counters may differ by events that happen during the rendering. Each Family call must directly
// precede its samples, since the text format keeps the lines of a metric together.
std::string AdminServer::RenderMetrics() const {
  metrics::Exposition out;
  const GatewayMetrics& g = service_.gateway.metrics;
  const logic::ElectionMetrics& e = service_.election.metrics;

  out.Family("kiv_build_info", "gauge", "The running version (value 1).");
  out.Sample("kiv_build_info", int64_t(1), Labels{{"version", version_}});
  Gauge(out, "kiv_listener_up", "1 while the node listener accepts connections.", g.listener_up.Value());
  Gauge(out, "kiv_connections_open", "Upgraded node connections registered on this instance.",
        g.open.Value());
  // Count walks the sweeper's lists under their locks, so this line's cost grows with the number
  // of connections.
  Gauge(out, "kiv_connections_tracked", "Accepted node connections not yet closed, handshakes included.",
        int64_t(service_.gateway.sweeper.Count()));
  Counters(out, "kiv_upgrades_total", "outcome",
           "Upgrade requests by answer status; abandoned: no whole request head arrived.", g.upgrades,
           GatewayMetrics::kUpgradeNames);
  Counters(out, "kiv_connection_ends_total", "cause", "Upgraded connections ended, by cause.", g.ends,
           GatewayMetrics::kEndNames);
  Counters(out, "kiv_connections_turned_away_total", "limit",
           "Connections closed right after the accept, by the limit they were over.", g.turned_away,
           GatewayMetrics::kTurnedNames);
  Counters(out, "kiv_token_refusals_total", "reason",
           "Upgrades refused for their node token (only with tokens on), by reason.", g.token_refusals,
           auth::kRefusalNames);
  // Names by position: slot 0 of tokens_accepted is published as "current", slot 1 as "previous".
  static constexpr std::array<std::string_view, 2> kSecretNames = {"current", "previous"};
  Counters(out, "kiv_tokens_accepted_total", "secret",
           "Upgrades let in on a valid node token, by the secret that signed it.", g.tokens_accepted,
           kSecretNames);
  Counters(out, "kiv_messages_received_total", "kind", "Whole messages received from nodes, by kind.",
           g.messages, GatewayMetrics::kKindNames);
  Counters(out, "kiv_reports_refused_total", "reason", "Reports refused before any election step, by reason.",
           g.refused, GatewayMetrics::kRefusalNames);
  out.Family("kiv_tls_handshake_failures_total", "counter",
             "TLS handshakes on the node listener that failed (only with TLS on).");
  out.Sample("kiv_tls_handshake_failures_total", g.tls_handshake_failures.Value());
  out.Family("kiv_report_decode_errors_total", "counter",
             "Reports with a field that did not decode, handled as far as they decoded.");
  out.Sample("kiv_report_decode_errors_total", g.report_decode_errors.Value());

  // Every pair of type and outcome is written, zeros included, so a series exists before its first
  // event and a rate over it starts from a known value.
  out.Family("kiv_election_events_total", "counter", "Election events handled, by type and outcome.");
  for (size_t t = 0; t < logic::ElectionMetrics::kTypes; ++t) {
    for (size_t o = 0; o < logic::ElectionMetrics::kOutcomes; ++o) {
      out.Sample("kiv_election_events_total", e.events[t][o].Value(),
                 Labels{{"type", logic::ElectionMetrics::kTypeNames[t]},
                        {"outcome", logic::ElectionMetrics::kOutcomeNames[o]}});
    }
  }
  Gauge(out, "kiv_election_pending_events", "Election events accepted and not yet finished.",
        service_.election.pending.load());
  out.Family("kiv_update_lock_total", "counter", "Attempts to take a group's update lock, by result.");
  out.Sample("kiv_update_lock_total", e.lock_acquired.Value(), Labels{{"result", "acquired"}});
  out.Sample("kiv_update_lock_total", e.lock_busy.Value(), Labels{{"result", "busy"}});
  out.Family("kiv_announcements_published_total", "counter", "Election results published, by outcome.");
  out.Sample("kiv_announcements_published_total", e.published.Value(), Labels{{"outcome", "ok"}});
  out.Sample("kiv_announcements_published_total", e.publish_failed.Value(), Labels{{"outcome", "failed"}});
  out.Family("kiv_announcements_received_total", "counter", "Announcements received from the channel.");
  out.Sample("kiv_announcements_received_total", g.announcements_received.Value());
  out.Family("kiv_announcement_entries_total", "counter",
             "Role messages of received announcements, by whether a connection here took them.");
  out.Sample("kiv_announcement_entries_total", g.entries_delivered.Value(), Labels{{"result", "delivered"}});
  out.Sample("kiv_announcement_entries_total", g.entries_undeliverable.Value(),
             Labels{{"result", "undeliverable"}});
  Gauge(out, "kiv_local_slots_held", "Master slots held in local mode's group table.",
        service_.local.groups.SlotsHeld());

  // Without a Redis client these families are absent rather than zero, so a missing series is not
  // mistaken for a Redis that is down.
  if (service_.stores && service_.stores->redis()) {
    const db::RedisStats& r = *service_.stores->redis()->stats();
    out.Family("kiv_redis_commands_total", "counter", "Redis commands, by command and outcome.");
    for (size_t c = 0; c < db::RedisStats::kCommandNames.size(); ++c) {
      for (size_t o = 0; o < db::RedisStats::kOutcomes; ++o) {
        out.Sample("kiv_redis_commands_total", r.commands[c][o].Value(),
                   Labels{{"command", db::RedisStats::kCommandNames[c]},
                          {"outcome", db::RedisStats::kOutcomeNames[o]}});
      }
    }
    out.Family("kiv_redis_command_duration_seconds", "histogram",
               "Time from sending a Redis command to its reply or failure.");
    out.HistogramSamples("kiv_redis_command_duration_seconds", r.latency);
    // The same reading as /readyz, but without the local mode exception: the gauges may show 0
    // while the instance reports ready.
    Readiness ready = Ready();
    // The 5 seconds in the help text repeat kProbeWindow by hand; change both together.
    Gauge(out, "kiv_redis_up", "1 when Redis answered a PING within the last 5 seconds.",
          ready.redis ? 1 : 0);
    Gauge(out, "kiv_redis_subscription_up", "1 while the announcement subscription is confirmed.",
          ready.subscription ? 1 : 0);
  }
  out.Family("kiv_log_entries_dropped_total", "counter",
             "Log entries and diagnostic lines dropped on the way to standard output: over the queue's cap "
             "while the destination lagged, or lost to a failed write.");
  out.Sample("kiv_log_entries_dropped_total", StdoutQueue().dropped());
  // The callback is optional, and calling an empty std::function throws, which would fail the
  // whole page.
  if (loop_threads_) {
    Gauge(out, "kiv_loop_threads", "Threads running the event loop now.", int64_t(loop_threads_()));
  }
  metrics::WriteProcessMetrics(out);
  return out.Take();
}

}  // namespace kiv::server
