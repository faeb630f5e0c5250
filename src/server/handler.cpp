// Client messages: JSON text reports go to the election of the mode chosen by "server-dev.yaml", binary
// protobuf messages to the handlers registered for their key.
#include "server/handler.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <fmt/format.h>
#include <fmt/printf.h>
#include <climits>
#include <mutex>

#include "common/base/runtime.h"
#include "common/base/stdout.h"
#include "common/json/reader.h"
#include "logic/report.h"
#include "server/conn.h"
#include "server/local.h"
#include "util/local_settings.h"
#include "util/log.h"

namespace kiv::server {

std::map<std::string, HandlerFunc> Handlers;

Slot<std::atomic<int64_t>> mSetHuiYuanNum;
Slot<std::atomic<int64_t>> mMode;

namespace {

Slot<LocalState> local_state;

}  // namespace

LocalState::LocalState()
    : bind_groups_(mNodeInfos, groups),
      bind_quota_(mSetHuiYuanNum, quota),
      bind_mode_(mMode, mode),
      bind_self_(local_state, *this) {}

namespace {

// ---- text messages ----

Node& AsReport(void* o) { return *static_cast<Node*>(o); }

constexpr json::Field kReportFields[] = {
    json::StringSetter("Id", [](void* o, std::string_view v) { AsReport(o).mutable_id()->assign(v); }),
    json::StringSetter("Gid", [](void* o, std::string_view v) { AsReport(o).mutable_gid()->assign(v); }),
    json::IntSetter<int32_t>("Isp", [](void* o, int64_t v) { AsReport(o).set_isp(int32_t(v)); }),
    json::IntSetter<int32_t>("Pn", [](void* o, int64_t v) { AsReport(o).set_pn(int32_t(v)); }),
    json::IntSetter<int64_t>("StartAt", [](void* o, int64_t v) { AsReport(o).set_startat(v); }),
    json::StringSetter("SourceGid",
                       [](void* o, std::string_view v) { AsReport(o).mutable_sourcegid()->assign(v); }),
    json::IntSetter<int32_t>("NodeType", [](void* o, int64_t v) { AsReport(o).set_nodetype(int32_t(v)); }),
};
constexpr json::Record kReportRecord{"Node", kReportFields};

constexpr json::Field kMsgFields[] = {
    json::StringField<&TextMessage::Key>("key"),
    json::RecordField<&TextMessage::Report>("value", kReportRecord),
};
constexpr json::Record kMsgRecord{"Msg", kMsgFields};

void LoadLocalConfig() {
  util::LocalSettings f = util::ReadLocalSettings().value_or(util::LocalSettings{});
  int64_t quota = f.huiyuanNum;
  int64_t mode = f.mode;
  PrintStdout(fmt::sprintf("88888888 HandleText(), mSetHuiYuanNum=%d, mMode=%d\n", quota, mode));
  if (quota < 0 && mode == 1) {
    util::Glog().Errorf("huiyuanNum %d in server-dev.yaml is negative: no node becomes master in local mode",
                        quota);
  }
  mMode->store(mode, std::memory_order_relaxed);
  // Published last: a reader that sees a quota sees the mode loaded with it.
  mSetHuiYuanNum->store(quota == 0 ? util::kDefaultQuota : quota, std::memory_order_release);
}

boost::asio::awaitable<void> RunHandler(HandlerFunc handler, std::string key, std::string data, int64_t fd) {
  Error err;
  try {
    err = handler(std::move(data), fd);
  } catch (const std::exception& e) {
    err = Error(e.what());
  }
  if (err) util::Glog().Errorw("handle error", "action", key, "error", err);
  co_return;
}

}  // namespace

void EnsureLocalConfig() {
  if (mSetHuiYuanNum->load(std::memory_order_acquire) != 0) return;
  std::lock_guard lock(local_state->load_mu);
  if (mSetHuiYuanNum->load(std::memory_order_acquire) != 0) return;
  LoadLocalConfig();
}

TextMessage DecodeTextMessage(std::string_view msg) {
  TextMessage m;
  json::Status st = json::DecodeRecord(msg, kMsgRecord, &m);
  if (!st.syntax_ok) {
    // Not JSON as a whole: nothing of it counts.
    m.Key.clear();
    m.Report.Clear();
  }
  m.envelopeErr = std::move(st.outer_err);
  m.reportErr = std::move(st.err);
  return m;
}

namespace {

// The report a text message carries, its decoding errors logged; nullopt for any other message.
std::optional<Node> ReportOf(std::string_view msg) {
  TextMessage m = DecodeTextMessage(msg);
  GatewayMetrics* stats = GatewayStats();
  // A decoder error quotes what did not fit, which a node can make as long as its message.
  if (m.envelopeErr) util::Glog().Error(log::CutBody(m.envelopeErr.Text()));
  if (m.Key != "report") {
    if (stats) stats->messages[GatewayMetrics::kOtherText].Inc();
    return std::nullopt;
  }
  if (stats) stats->messages[GatewayMetrics::kReport].Inc();
  if (m.reportErr) {
    util::Glog().Error(log::CutBody(m.reportErr.Text()));
    if (stats) stats->report_decode_errors.Inc();
  }
  return std::move(m.Report);
}

// Identifiers a node sends are stored in Redis, kept in memory per connection and logged on every report:
// one that is longer than any real identifier is refused before it costs anything.
constexpr size_t kMaxIdentifierBytes = 256;

Error CheckIdentifiers(const Node& report) {
  const std::pair<std::string_view, const std::string&> fields[] = {
      {"Id", report.id()}, {"Gid", report.gid()}, {"SourceGid", report.sourcegid()}};
  for (const auto& [name, value] : fields) {
    if (value.size() > kMaxIdentifierBytes) {
      if (GatewayMetrics* stats = GatewayStats()) stats->refused[GatewayMetrics::kIdentifierTooLong].Inc();
      return Error(fmt::format("{} is {} bytes long; at most {} bytes are accepted", name, value.size(),
                               kMaxIdentifierBytes));
    }
  }
  return Error();
}

Error CheckReporter(const Node& report, Bearer* bearer) {
  if (bearer == nullptr) return Error();
  Error err = CheckBearer(report.gid(), report.id(), *bearer);
  if (err) {
    if (GatewayMetrics* stats = GatewayStats()) stats->refused[GatewayMetrics::kClaimsMismatch].Inc();
  }
  return err;
}

}  // namespace

boost::asio::awaitable<Error> HandleText(std::string msg, int64_t fd, Bearer* bearer) {
  std::optional<Node> report = ReportOf(msg);
  if (!report) co_return Error();
  EnsureLocalConfig();
  if (Error err = CheckIdentifiers(*report)) co_return err;
  if (Error err = CheckReporter(*report, bearer)) co_return err;
  if (mMode->load(std::memory_order_relaxed) == 1) co_return NewConnect(*report, fd);
  co_return co_await logic::Connect(std::move(*report), fd);
}

std::optional<Error> HandleTextNow(std::string_view msg, int64_t fd, Bearer* bearer) {
  // The same steps as HandleText; taken only once the settings are loaded, so the first report still
  // loads them at the same point of its handling.
  if (mSetHuiYuanNum->load(std::memory_order_acquire) == 0 || mMode->load(std::memory_order_relaxed) != 1) {
    return std::nullopt;
  }
  std::optional<Node> report = ReportOf(msg);
  if (!report) return Error();
  if (Error err = CheckIdentifiers(*report)) return err;
  if (Error err = CheckReporter(*report, bearer)) return err;
  return NewConnect(*report, fd);
}

Error HandleTextMsg(std::string_view msgb, int64_t fd) {
  Msg m;
  if (msgb.size() > size_t(INT_MAX) || !m.ParseFromArray(msgb.data(), int(msgb.size()))) {
    return Error("proto: cannot parse invalid wire-format data");
  }
  auto it = Handlers.find(m.key());
  if (it == Handlers.end()) return Error();
  boost::asio::co_spawn(IoContext(), RunHandler(it->second, m.key(), m.data().value(), fd),
                        boost::asio::detached);
  return Error();
}

}  // namespace kiv::server
