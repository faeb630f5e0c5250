// Command line of kiv-bench: the scenario, the fleet it simulates and how the target answers.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kiv::bench {

enum class Scenario { kIdle, kUpgrade, kReport, kChurn, kFailover };
// Scenarios whose nodes send reports (every one but idle and upgrade).
inline bool HasReports(Scenario s) { return s != Scenario::kIdle && s != Scenario::kUpgrade; }

// How the target answers a report, which decides what counts as a lost message.
enum class TargetMode {
  kRedis,  // every report is announced back (master or slave), except in a full group while a
           // re-selection of that group holds its update lock
  kLocal,  // masters get "master" on every report, slaves get nothing
  kEcho,   // every text message gets one text message back (the comparison peers)
};

struct Target {
  std::string host;  // IPv4 address
  uint16_t port = 8000;
};

struct Options {
  Scenario scenario = Scenario::kReport;
  TargetMode mode = TargetMode::kRedis;
  // Instances of the service, as a load balancer would spread the fleet: each Gid's nodes take them in
  // turn.
  std::vector<Target> targets{{"127.0.0.1", 8000}};
  std::string path = "/";

  uint32_t conns = 1000;     // connections held (idle/report/churn/failover) or opened at once (upgrade)
  uint32_t groups = 0;       // Gid count; 0 = conns / 20 (at least 1)
  uint32_t quota = 30;       // masters per group, as the target is configured
  double period = 5.0;       // seconds between two reports of one node; 0 = next report once answered
  double duration = 10.0;    // seconds of the measured phase
  uint64_t max_reports = 0;  // per node; 0 = no limit
  uint32_t procs = 1;
  uint64_t seed = 1;

  uint32_t src_count = 250;            // loopback source addresses 127.1.0.1, 127.1.0.2, ...
  uint32_t connect_concurrency = 200;  // connection attempts in flight per process
  double connect_timeout = 10.0;       // seconds for TCP connect + upgrade of one connection
  double answer_timeout = 5.0;         // closed loop: give up waiting for an answer after this
  double drain = 2.0;                  // after the run, wait this long for answers still due

  double churn_rate = 10.0;       // churn: connections closed and replaced per second
  uint32_t failover_groups = 10;  // failover: groups whose masters are disconnected
  double warmup = 0;  // failover: seconds of reporting before the masters go (0 = 2 periods + 1); report,
                      // churn: seconds whose reports stay out of the latency figures

  pid_t pid = 0;         // idle: the target process whose RSS is read
  double settle = 2.0;   // idle: seconds between the last connection and the second RSS reading
  double keepalive = 0;  // idle: seconds between keep-alive texts (0 = none)

  int64_t start_age = 3600;  // StartAt = now - start_age, so nodes are ranked from their first report
  // Node type and its weight in the draw; 17 lands in partition p1, the rest in p2.
  std::vector<std::pair<int32_t, uint32_t>> node_types = {{14, 1}, {15, 1}, {16, 3},
                                                          {17, 2}, {18, 1}, {0, 1}};
  int32_t pn_min = 0;
  int32_t pn_max = 2559;

  // Also time each answer by when the kernel took it in, apart from when this client got to read it.
  bool arrival_stamps = false;
  bool json = false;
  bool quiet = false;

  uint32_t EffectiveGroups() const;
  // "host:port,host:port".
  std::string TargetsText() const;
  double EffectiveWarmup() const;
};

const char* ScenarioName(Scenario s);
const char* ModeName(TargetMode m);

// Parses argv (argv[0] is the program); on error returns nullopt and sets error. --help sets error to the
// usage text and help to true.
std::optional<Options> ParseOptions(int argc, char** argv, std::string& error, bool& help);
std::string Usage();

}  // namespace kiv::bench
