#include "options.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <functional>
#include <map>
#include <string_view>

namespace kiv::bench {
namespace {

// Succeeds only when the whole of s is one decimal number that fits T. from_chars skips no spaces,
// takes no plus sign and refuses a minus sign for unsigned types, so "-1" fails for a uint32_t.
// After "12x" out already holds 12 although the result is false, so a caller must discard out on
// failure.
template <class T>
bool ParseInt(std::string_view s, T& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// strtod needs a terminated string, which a string_view does not promise, hence the copy. The end
// check refuses trailing text, and the finite check refuses "inf", "nan" and overflow such as
// 1e999. Zero passes because options such as --period and --keepalive give it a meaning of their
// own.
bool ParseDouble(std::string_view s, double& out) {
  std::string copy(s);
  char* end = nullptr;
  out = std::strtod(copy.c_str(), &end);
  return !copy.empty() && end == copy.c_str() + copy.size() && std::isfinite(out) && out >= 0;
}

// The port is mandatory here, although Target has a default for it, and must be 1 to 65535: the
// 16-bit parse refuses 65536. The host must be a dotted IPv4 address; "localhost" is the one name
// accepted, since nothing is resolved.
bool ParseTarget(std::string_view s, Target& t) {
  auto colon = s.rfind(':');
  if (colon == std::string_view::npos) return false;
  t.host = std::string(s.substr(0, colon));
  if (t.host == "localhost") t.host = "127.0.0.1";
  in_addr addr{};
  return inet_pton(AF_INET, t.host.c_str(), &addr) == 1 && ParseInt(s.substr(colon + 1), t.port) &&
         t.port != 0;
}

// "h:p,h:p,..."; at most 256 instances.
bool ParseTargets(std::string_view s, Options& o) {
  std::vector<Target> targets;
  while (true) {
    auto comma = s.find(',');
    Target t;
    // When no comma is left, substr with npos yields the rest of the string. A trailing comma
    // leaves an empty last item, which has no colon and so fails the whole list.
    if (!ParseTarget(s.substr(0, comma), t)) return false;
    targets.push_back(std::move(t));
    if (comma == std::string_view::npos) break;
    s = s.substr(comma + 1);
  }
  if (targets.size() > 256) return false;
  // Assigned only after the whole list has parsed, and it replaces the default target instead of
  // adding to it.
  o.targets = std::move(targets);
  return true;
}

// "14:1,16:3,17:2" -> {{14,1},{16,3},{17,2}}
bool ParseTypes(std::string_view s, Options& o) {
  std::vector<std::pair<int32_t, uint32_t>> types;
  while (!s.empty()) {
    auto comma = s.find(',');
    std::string_view item = s.substr(0, comma);
    // The rest is cut off before the item is parsed. After a trailing comma it is empty and ends
    // the loop, so "14:1," is accepted, while the empty item in "14:1,,16:3" fails in ParseInt.
    s = comma == std::string_view::npos ? std::string_view() : s.substr(comma + 1);
    auto colon = item.find(':');
    int32_t type = 0;
    uint32_t weight = 1;
    if (colon == std::string_view::npos) {
      if (!ParseInt(item, type)) return false;
    } else if (!ParseInt(item.substr(0, colon), type) || !ParseInt(item.substr(colon + 1), weight)) {
      return false;
    }
    // Weight 0 drops the type from the draw. If nothing remains, as with "14:0" or an empty value,
    // the list is refused, so node_types is never set to an empty list here.
    if (weight > 0) types.emplace_back(type, weight);
  }
  if (types.empty()) return false;
  o.node_types = std::move(types);
  return true;
}

}  // namespace

// 1000 connections give 50 groups; fewer than 20 would divide to 0, so the result is raised to 1.
uint32_t Options::EffectiveGroups() const { return groups ? groups : std::max<uint32_t>(1, conns / 20); }

// Meant for failover, where 0 stands for two report periods plus a second: a period of 5 gives 11
// seconds. The other scenarios read warmup itself, where 0 means no warm-up.
double Options::EffectiveWarmup() const { return warmup > 0 ? warmup : 2 * period + 1; }

std::string Options::TargetsText() const {
  std::string s;
  for (const auto& t : targets) {
    if (!s.empty()) s += ',';
    s += t.host + ":" + std::to_string(t.port);
  }
  return s;
}

// With no default label, a compiler that warns about unhandled enumerators points here when a
// scenario is added. The "?" is reached only by a value outside the enum.
const char* ScenarioName(Scenario s) {
  switch (s) {
    case Scenario::kIdle:
      return "idle";
    case Scenario::kUpgrade:
      return "upgrade";
    case Scenario::kReport:
      return "report";
    case Scenario::kChurn:
      return "churn";
    case Scenario::kFailover:
      return "failover";
  }
  return "?";
}

const char* ModeName(TargetMode m) {
  switch (m) {
    case TargetMode::kRedis:
      return "redis";
    case TargetMode::kLocal:
      return "local";
    case TargetMode::kEcho:
      return "echo";
  }
  return "?";
}

std::string Usage() {
  return R"USAGE(usage: kiv-bench SCENARIO [options]

scenarios:
  idle       hold --conns connections; with --pid, the target's RSS growth per connection
  upgrade    open, upgrade and close connections, --conns at a time: upgrades/s
  report     --conns nodes in --groups groups, each reporting every --period seconds
  churn      report, and --churn connections per second closed and replaced by new nodes
  failover   report; after --warmup the masters of --failover-groups groups disconnect; time until
             each of those groups tells its next master

target:
  --target HOST:PORT[,...]   127.0.0.1:8000; with several instances, each Gid's nodes take them in
                             turn (connections to a loopback address come from --src-count sources)
  --path PATH                /
  --mode redis|local|echo    how the target answers (default redis):
                               redis  every report is announced back, except in a full group while its
                                      update lock is held (counted as "unanswered (lock period)")
                               local  masters are answered on every report, slaves never
                               echo   every text message is answered by one text message
  --quota Q                  masters per group the target is configured with (30)

fleet:
  --conns N                  1000
  --groups G                 Gid count (default conns/20)
  --period P                 seconds between reports of a node (5); 0 = closed loop: the next report
                             goes as soon as the answer came (or --answer-timeout passed)
  --duration S               seconds of the measured phase (10)
  --max-reports N            per node (0 = no limit)
  --types T:W,...            node types and draw weights (14:1,15:1,16:3,17:2,18:1,0:1); 17 = partition p1
  --pn MIN:MAX               Pn drawn uniformly from this range (0:2559)
  --start-age S              StartAt = now - S (3600)
  --seed X                   1
  --churn R                  churn: replacements per second (10)
  --failover-groups K        failover: groups whose masters disconnect (10)
  --warmup S                 failover: seconds of reporting first (default 2*period+1);
                             report, churn: answers to reports sent in the first S seconds are
                             counted but left out of the latency figures (default 0)

client:
  --procs K                  worker processes; each holds at most ~19,000 connections (1)
  --src-count M              loopback source addresses 127.1.0.1... to connect from (250)
  --connect-concurrency C    connection attempts in flight per process (200)
  --connect-timeout S        per connection, TCP connect + upgrade (10)
  --answer-timeout S         closed loop: wait this long for an answer (5)
  --drain S                  after the run, wait this long for answers still due (2)
  --pid PID                  idle: process whose VmRSS is read before and after
  --settle S                 idle: wait after the last connection before reading RSS (2)
  --keepalive S              idle: send a non-report text every S seconds (0 = never)
  --arrival-stamps           also time each answer by when the kernel took it in (SO_TIMESTAMPNS):
                             "at arrival" leaves out this client's own wait to read it, at the price
                             of one more system call per read

output:
  --json                     the summary as one JSON object on stdout
  --quiet                    no progress line on stderr
)USAGE";
}

std::optional<Options> ParseOptions(int argc, char** argv, std::string& error, bool& help) {
  help = false;
  Options o;
  std::vector<std::string_view> args(argv + 1, argv + argc);
  if (args.empty()) {
    error = Usage();
    return std::nullopt;
  }
  if (args[0] == "--help" || args[0] == "-h") {
    help = true;
    error = Usage();
    return std::nullopt;
  }
  static const std::map<std::string_view, Scenario> scenarios = {{"idle", Scenario::kIdle},
                                                                 {"upgrade", Scenario::kUpgrade},
                                                                 {"report", Scenario::kReport},
                                                                 {"churn", Scenario::kChurn},
                                                                 {"failover", Scenario::kFailover}};
  auto sc = scenarios.find(args[0]);
  if (sc == scenarios.end()) {
    error = "unknown scenario \"" + std::string(args[0]) + "\"\n" + Usage();
    return std::nullopt;
  }
  o.scenario = sc->second;

  using Setter = std::function<bool(std::string_view)>;
  auto u32 = [](uint32_t& f) { return Setter([&f](std::string_view v) { return ParseInt(v, f); }); };
  auto dbl = [](double& f) { return Setter([&f](std::string_view v) { return ParseDouble(v, f); }); };
  const std::map<std::string_view, Setter> setters = {
      {"--target", [&](std::string_view v) { return ParseTargets(v, o); }},
      {"--path",
       [&](std::string_view v) {
         o.path = std::string(v);
         return !v.empty() && v[0] == '/';
       }},
      {"--mode",
       [&](std::string_view v) {
         if (v == "redis")
           o.mode = TargetMode::kRedis;
         else if (v == "local")
           o.mode = TargetMode::kLocal;
         else if (v == "echo")
           o.mode = TargetMode::kEcho;
         else
           return false;
         return true;
       }},
      {"--quota", u32(o.quota)},
      {"--conns", u32(o.conns)},
      {"--groups", u32(o.groups)},
      {"--period", dbl(o.period)},
      {"--duration", dbl(o.duration)},
      {"--max-reports", [&](std::string_view v) { return ParseInt(v, o.max_reports); }},
      {"--types", [&](std::string_view v) { return ParseTypes(v, o); }},
      {"--pn",
       [&](std::string_view v) {
         auto colon = v.find(':', 1);
         return colon != std::string_view::npos && ParseInt(v.substr(0, colon), o.pn_min) &&
                ParseInt(v.substr(colon + 1), o.pn_max) && o.pn_min <= o.pn_max;
       }},
      {"--start-age", [&](std::string_view v) { return ParseInt(v, o.start_age); }},
      {"--seed", [&](std::string_view v) { return ParseInt(v, o.seed); }},
      {"--churn", dbl(o.churn_rate)},
      {"--failover-groups", u32(o.failover_groups)},
      {"--warmup", dbl(o.warmup)},
      {"--procs", u32(o.procs)},
      {"--src-count", u32(o.src_count)},
      {"--connect-concurrency", u32(o.connect_concurrency)},
      {"--connect-timeout", dbl(o.connect_timeout)},
      {"--answer-timeout", dbl(o.answer_timeout)},
      {"--drain", dbl(o.drain)},
      {"--pid", [&](std::string_view v) { return ParseInt(v, o.pid) && o.pid > 0; }},
      {"--settle", dbl(o.settle)},
      {"--keepalive", dbl(o.keepalive)},
  };

  for (size_t i = 1; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a == "--json") {
      o.json = true;
      continue;
    }
    if (a == "--quiet") {
      o.quiet = true;
      continue;
    }
    if (a == "--arrival-stamps") {
      o.arrival_stamps = true;
      continue;
    }
    if (a == "--help" || a == "-h") {
      help = true;
      error = Usage();
      return std::nullopt;
    }
    std::string_view value;
    auto eq = a.find('=');
    std::string_view name = a.substr(0, eq);
    auto it = setters.find(name);
    if (it == setters.end()) {
      error = "unknown option " + std::string(a);
      return std::nullopt;
    }
    if (eq != std::string_view::npos) {
      value = a.substr(eq + 1);
    } else if (i + 1 < args.size()) {
      value = args[++i];
    } else {
      error = "option " + std::string(name) + " needs a value";
      return std::nullopt;
    }
    if (!it->second(value)) {
      error = "bad value for " + std::string(name) + ": " + std::string(value);
      return std::nullopt;
    }
  }

  if (o.conns == 0)
    error = "--conns must be at least 1";
  else if (o.procs == 0 || o.procs > o.conns)
    error = "--procs must be between 1 and --conns";
  else if (o.src_count == 0 || o.src_count > 65000)
    error = "--src-count must be between 1 and 65000";
  else if (o.connect_concurrency == 0)
    error = "--connect-concurrency must be at least 1";
  else if (o.duration <= 0)
    error = "--duration must be above 0";
  else if (o.mode == TargetMode::kLocal && o.targets.size() > 1)
    // Each instance would elect its own masters per Gid, which the local-mode accounting cannot follow.
    error = "--mode local takes one --target (local mode elects on one instance)";
  else if (HasReports(o.scenario) && o.EffectiveGroups() < o.procs)
    error = "--groups must be at least --procs (each worker simulates whole groups)";
  else if (o.scenario == Scenario::kChurn && o.churn_rate <= 0)
    error = "--churn must be above 0";
  else if ((o.scenario == Scenario::kFailover ? o.EffectiveWarmup() : o.warmup) >= o.duration)
    error = "--warmup must be shorter than --duration";
  else if (o.scenario == Scenario::kFailover && o.period == 0)
    error = "failover needs --period above 0 (nodes report on a schedule)";
  if (!error.empty()) return std::nullopt;
  return o;
}

}  // namespace kiv::bench
