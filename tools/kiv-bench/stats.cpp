#include "stats.h"

#include <boost/json.hpp>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <type_traits>

namespace kiv::bench {
namespace {

// Serialize and Deserialize copy Counters as raw bytes. A string or vector member would make that
// invalid, and this stops the build first.
static_assert(std::is_trivially_copyable_v<Counters>);

// A phase that took no time gives 0 instead of infinity or NaN, which would otherwise reach the
// printed text and the JSON.
double Rate(uint64_t n, double seconds) { return seconds > 0 ? double(n) / seconds : 0.0; }

// C varargs on purpose: the format attribute lets the compiler check every format against its values.
[[gnu::format(printf, 1, 2)]] std::string Fmt(const char* f, ...) {
  char buf[512];
  va_list args;
  va_start(args, f);
  int n = std::vsnprintf(buf, sizeof buf, f, args);
  va_end(args);
  // vsnprintf returns the length the full text needs, not the length written. A text of 600
  // characters returns 600 but leaves 511 in buf, so the length is capped there; a negative result
  // means a formatting error and gives an empty string.
  return std::string(buf, n < 0 ? 0 : std::min<size_t>(size_t(n), sizeof buf - 1));
}

// Keeps microsecond precision: 1234 becomes "1.234".
std::string Ms(uint64_t us) { return Fmt("%.3f", double(us) / 1000.0); }

// The strings made by Ms live until the end of the full expression, so their c_str() pointers are
// still valid while Fmt runs.
std::string LatencyLine(const char* label, const Histogram& h) {
  if (h.Count() == 0) return Fmt("  %-18s none\n", label);
  return Fmt("  %-18s p50 %s  p90 %s  p99 %s  p999 %s  max %s  mean %.3f  (n=%llu)\n", label,
             Ms(h.Percentile(50)).c_str(), Ms(h.Percentile(90)).c_str(), Ms(h.Percentile(99)).c_str(),
             Ms(h.Percentile(99.9)).c_str(), Ms(h.Max()).c_str(), h.Mean() / 1000.0,
             (unsigned long long)h.Count());
}

// An empty histogram still yields every key, with zeros, so a reader must look at "count" to tell
// no samples from a latency of zero.
boost::json::object LatencyJson(const Histogram& h) {
  return {{"count", h.Count()},         {"min_us", h.Min()},          {"p50_us", h.Percentile(50)},
          {"p90_us", h.Percentile(90)}, {"p99_us", h.Percentile(99)}, {"p999_us", h.Percentile(99.9)},
          {"max_us", h.Max()},          {"mean_us", h.Mean()}};
}

// The target's growth while it held the fleet, per connection held.
double RssPerConnection(const Result& r) {
  if (r.connect_upgrades == 0) return 0;
  // The target's memory can shrink, and an unsigned difference would then wrap to a huge number,
  // hence the signed casts. Growth from 10000 to 14000 KiB over 1000 connections gives 4096 bytes
  // each.
  return double(int64_t(r.rss_after_kb) - int64_t(r.rss_before_kb)) * 1024.0 / double(r.connect_upgrades);
}

}  // namespace

// These names are also the keys of the "errors" object in SummaryJson, so they must stay distinct,
// and renaming one changes the JSON output.
const char* ErrorName(ErrorKind k) {
  switch (k) {
    case ErrorKind::kConnect:
      return "connect";
    case ErrorKind::kDescriptors:
      return "descriptors";
    case ErrorKind::kHandshake:
      return "handshake";
    case ErrorKind::kWrite:
      return "write";
    case ErrorKind::kRead:
      return "read";
    case ErrorKind::kPeerClosed:
      return "peer_closed";
    case ErrorKind::kBadFrame:
      return "bad_frame";
    case ErrorKind::kUnexpected:
      return "unexpected_message";
    case ErrorKind::kWrongFd:
      return "wrong_fd";
    case ErrorKind::kCount:
      break;
  }
  return "?";
}

// A new counter needs its own line here. Serialize would carry it without one, since it copies the
// whole struct, but the merged total would then miss what the workers counted.
void Counters::Add(const Counters& o) {
  conns_open += o.conns_open;
  upgrades += o.upgrades;
  closes += o.closes;
  reports_sent += o.reports_sent;
  answered += o.answered;
  role_master += o.role_master;
  role_slave += o.role_slave;
  role_unknown += o.role_unknown;
  unsolicited += o.unsolicited;
  unanswered_lock += o.unanswered_lock;
  unanswered_slave += o.unanswered_slave;
  lost += o.lost;
  abandoned += o.abandoned;
  keepalives += o.keepalives;
  churned += o.churned;
  failover_groups += o.failover_groups;
  failover_done += o.failover_done;
  for (size_t i = 0; i < errors.size(); ++i) errors[i] += o.errors[i];
}

uint64_t Counters::ErrorTotal() const {
  uint64_t n = 0;
  for (auto e : errors) n += e;
  return n;
}

void Result::Merge(const Result& o) {
  c.Add(o.c);
  latency.Merge(o.latency);
  latency_full.Merge(o.latency_full);
  latency_arrival.Merge(o.latency_arrival);
  upgrade.Merge(o.upgrade);
  failover.Merge(o.failover);
  // Workers run side by side: the phases of the whole run last as long as the slowest worker's.
  connect_seconds = std::max(connect_seconds, o.connect_seconds);
  connect_upgrades += o.connect_upgrades;
  run_seconds = std::max(run_seconds, o.run_seconds);
  rss_before_kb = std::max(rss_before_kb, o.rss_before_kb);
  rss_after_kb = std::max(rss_after_kb, o.rss_after_kb);
}

std::string Result::Serialize() const {
  std::string out;
  out.append(reinterpret_cast<const char*>(&c), sizeof c);
  for (double d : {connect_seconds, run_seconds}) out.append(reinterpret_cast<const char*>(&d), sizeof d);
  for (uint64_t v : {connect_upgrades, rss_before_kb, rss_after_kb})
    out.append(reinterpret_cast<const char*>(&v), sizeof v);
  latency.AppendTo(out);
  latency_full.AppendTo(out);
  latency_arrival.AppendTo(out);
  upgrade.AppendTo(out);
  failover.AppendTo(out);
  return out;
}

bool Result::Deserialize(std::string_view in) {
  constexpr size_t fixed = sizeof(Counters) + 2 * sizeof(double) + 3 * sizeof(uint64_t);
  if (in.size() < fixed) return false;
  Result r;
  std::memcpy(&r.c, in.data(), sizeof r.c);
  in.remove_prefix(sizeof r.c);
  std::memcpy(&r.connect_seconds, in.data(), sizeof(double));
  std::memcpy(&r.run_seconds, in.data() + sizeof(double), sizeof(double));
  in.remove_prefix(2 * sizeof(double));
  std::memcpy(&r.connect_upgrades, in.data(), sizeof(uint64_t));
  std::memcpy(&r.rss_before_kb, in.data() + sizeof(uint64_t), sizeof(uint64_t));
  std::memcpy(&r.rss_after_kb, in.data() + 2 * sizeof(uint64_t), sizeof(uint64_t));
  in.remove_prefix(3 * sizeof(uint64_t));
  if (!r.latency.ReadFrom(in) || !r.latency_full.ReadFrom(in) || !r.latency_arrival.ReadFrom(in) ||
      !r.upgrade.ReadFrom(in) || !r.failover.ReadFrom(in) || !in.empty()) {
    return false;
  }
  *this = std::move(r);
  return true;
}

std::string ProgressLine(double elapsed, const Counters& now, const Counters& before, double interval,
                         const Histogram& latency) {
  // Takes a pointer to a counter and returns its rate over the interval: 1500 now against 500
  // before, over 2 seconds, is 500 per second. The difference is unsigned, so it suits only
  // counters that do not fall. conns_open can fall and is printed as it stands, while lost and
  // errors are shown as running totals.
  auto d = [&](uint64_t Counters::*f) { return Rate(now.*f - before.*f, interval); };
  std::string line =
      Fmt("[%6.1fs] conns %llu  upgrades/s %.0f  reports/s %.0f  answered/s %.0f  lost %llu  errors %llu",
          elapsed, (unsigned long long)now.conns_open, d(&Counters::upgrades), d(&Counters::reports_sent),
          d(&Counters::answered), (unsigned long long)now.lost, (unsigned long long)now.ErrorTotal());
  if (latency.Count() > 0)
    line += Fmt("  p99 %s ms  max %s ms", Ms(latency.Percentile(99)).c_str(), Ms(latency.Max()).c_str());
  // Has no newline, so ending or overwriting the line is left to the caller.
  return line;
}

std::string SummaryText(const Options& o, const Result& r) {
  const Counters& c = r.c;
  std::string s =
      Fmt("kiv-bench %s  target %s  mode %s  conns %u  procs %u  duration %.1fs\n", ScenarioName(o.scenario),
          o.TargetsText().c_str(), ModeName(o.mode), o.conns, o.procs, o.duration);
  if (HasReports(o.scenario)) {
    s += Fmt("  %-18s groups %u  quota %u  period %s  seed %llu\n", "fleet", o.EffectiveGroups(), o.quota,
             o.period > 0 ? Fmt("%.2fs", o.period).c_str() : "closed loop", (unsigned long long)o.seed);
  }
  if (o.scenario == Scenario::kUpgrade) {
    s += Fmt("  %-18s %llu in %.2fs = %.0f/s\n", "upgrades", (unsigned long long)c.upgrades, r.run_seconds,
             Rate(c.upgrades, r.run_seconds));
  } else {
    s += Fmt("  %-18s %llu in %.2fs = %.0f upgrades/s\n", "connections",
             (unsigned long long)r.connect_upgrades, r.connect_seconds,
             Rate(r.connect_upgrades, r.connect_seconds));
  }
  s += LatencyLine("upgrade (ms)", r.upgrade);
  if (o.scenario == Scenario::kIdle) {
    if (o.pid > 0) {
      s += Fmt("  %-18s before %llu KiB  after %llu KiB  = %.0f bytes per connection\n", "target RSS",
               (unsigned long long)r.rss_before_kb, (unsigned long long)r.rss_after_kb, RssPerConnection(r));
    }
    if (c.keepalives) s += Fmt("  %-18s %llu\n", "keep-alives", (unsigned long long)c.keepalives);
  }
  if (HasReports(o.scenario)) {
    s += Fmt("  %-18s sent %llu (%.0f/s)  answered %llu (%.0f/s)\n", "reports",
             (unsigned long long)c.reports_sent, Rate(c.reports_sent, r.run_seconds),
             (unsigned long long)c.answered, Rate(c.answered, r.run_seconds));
    s += Fmt("  %-18s lock period %llu  slave %llu  lost %llu  abandoned %llu\n", "unanswered",
             (unsigned long long)c.unanswered_lock, (unsigned long long)c.unanswered_slave,
             (unsigned long long)c.lost, (unsigned long long)c.abandoned);
    s += Fmt("  %-18s master %llu  slave %llu  unknown %llu  unsolicited %llu\n", "role messages",
             (unsigned long long)c.role_master, (unsigned long long)c.role_slave,
             (unsigned long long)c.role_unknown, (unsigned long long)c.unsolicited);
    if (o.warmup > 0 && o.scenario != Scenario::kFailover)
      s += Fmt("  %-18s reports of the first %.1fs left out of the latency figures\n", "warm-up", o.warmup);
    s += LatencyLine("latency (ms)", r.latency);
    if (r.latency_arrival.Count()) s += LatencyLine("at arrival (ms)", r.latency_arrival);
    if (r.latency_full.Count()) s += LatencyLine("full group (ms)", r.latency_full);
  }
  if (o.scenario == Scenario::kChurn) {
    s += Fmt("  %-18s %llu replaced (%.1f/s)\n", "churn", (unsigned long long)c.churned,
             Rate(c.churned, r.run_seconds));
  }
  if (o.scenario == Scenario::kFailover) {
    s += Fmt("  %-18s %llu groups lost their masters, %llu told a next master\n", "failover",
             (unsigned long long)c.failover_groups, (unsigned long long)c.failover_done);
    s += LatencyLine("failover (ms)", r.failover);
  }
  std::string errs;
  for (size_t i = 0; i < c.errors.size(); ++i) {
    if (c.errors[i]) errs += Fmt(" %s %llu", ErrorName(ErrorKind(i)), (unsigned long long)c.errors[i]);
  }
  s += Fmt("  %-18s%s\n", "errors", errs.empty() ? " none" : errs.c_str());
  return s;
}

std::string SummaryJson(const Options& o, const Result& r) {
  namespace json = boost::json;
  const Counters& c = r.c;
  json::object errors;
  for (size_t i = 0; i < c.errors.size(); ++i) errors[ErrorName(ErrorKind(i))] = c.errors[i];
  json::object out{
      {"scenario", ScenarioName(o.scenario)},
      {"mode", ModeName(o.mode)},
      {"target", o.TargetsText()},
      {"conns", o.conns},
      {"groups", o.EffectiveGroups()},
      {"quota", o.quota},
      {"period", o.period},
      {"warmup", o.warmup},
      {"procs", o.procs},
      {"seed", o.seed},
      {"connect_seconds", r.connect_seconds},
      {"run_seconds", r.run_seconds},
      {"upgrades", c.upgrades},
      {"connect_upgrades", r.connect_upgrades},
      {"upgrades_per_s",
       Rate(c.upgrades, o.scenario == Scenario::kUpgrade ? r.run_seconds : r.connect_seconds)},
      {"closes", c.closes},
      {"reports_sent", c.reports_sent},
      {"reports_per_s", Rate(c.reports_sent, r.run_seconds)},
      {"answered", c.answered},
      {"answered_per_s", Rate(c.answered, r.run_seconds)},
      {"role_master", c.role_master},
      {"role_slave", c.role_slave},
      {"role_unknown", c.role_unknown},
      {"unsolicited", c.unsolicited},
      {"unanswered_lock", c.unanswered_lock},
      {"unanswered_slave", c.unanswered_slave},
      {"lost", c.lost},
      {"abandoned", c.abandoned},
      {"keepalives", c.keepalives},
      {"churned", c.churned},
      {"failover_groups", c.failover_groups},
      {"failover_done", c.failover_done},
      {"errors", errors},
      {"error_total", c.ErrorTotal()},
      {"latency", LatencyJson(r.latency)},
      {"latency_full_group", LatencyJson(r.latency_full)},
      {"latency_arrival", LatencyJson(r.latency_arrival)},
      {"upgrade_latency", LatencyJson(r.upgrade)},
      {"failover_time", LatencyJson(r.failover)},
  };
  if (o.scenario == Scenario::kIdle && o.pid > 0) {
    out["rss_before_kb"] = r.rss_before_kb;
    out["rss_after_kb"] = r.rss_after_kb;
    out["rss_per_conn_bytes"] = RssPerConnection(r);
  }
  return json::serialize(out) + "\n";
}

}  // namespace kiv::bench
