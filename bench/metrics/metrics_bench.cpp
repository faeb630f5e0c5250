// The counting a Redis-mode report does, measured alone: about five commands, each timed with two clock
// reads and recorded (a counter by command and outcome, a histogram bucket and its sum), and a handful of
// plain counters (message kind, election event, lock, publish, delivery). Run from one and from two
// threads: the counters are shared, so two threads pay for moving their cache lines.
#include <benchmark/benchmark.h>

#include <chrono>

#include "common/base/clock.h"
#include "common/base/metrics.h"
#include "common/db/redis.h"

namespace {

kiv::db::RedisStats stats;
kiv::metrics::Counter counters[6];

// One command as the client records it.
void BM_RecordCommand(benchmark::State& state) {
  const kiv::Error ok;
  for (auto _ : state) {
    auto started = kiv::SteadyClock::now();
    stats.Record("SET", ok, std::chrono::duration<double>(kiv::SteadyClock::now() - started).count());
  }
}
BENCHMARK(BM_RecordCommand)->Threads(1)->Threads(2);

// A report's worth: five commands and six counters.
void BM_ReportCounting(benchmark::State& state) {
  const kiv::Error ok;
  static constexpr const char* kCommands[] = {"SET", "ZADD", "GET", "SET", "PUBLISH"};
  for (auto _ : state) {
    for (const char* c : kCommands) {
      auto started = kiv::SteadyClock::now();
      stats.Record(c, ok, std::chrono::duration<double>(kiv::SteadyClock::now() - started).count());
    }
    for (auto& counter : counters) counter.Inc();
  }
}
BENCHMARK(BM_ReportCounting)->Threads(1)->Threads(2);

}  // namespace
