// kiv-bench: a fleet of simulated nodes against the election service (or a comparison peer), with
// rates, latencies, lost messages and errors at the end.
#include <signal.h>

#include <cstdio>
#include <string>

#include "coordinator.h"
#include "options.h"
#include "stats.h"

int main(int argc, char** argv) {
  using namespace kiv::bench;
  std::string error;
  bool help = false;
  auto opts = ParseOptions(argc, argv, error, help);
  if (!opts) {
    std::fputs(error.c_str(), help ? stdout : stderr);
    if (!help) std::fputs("\n", stderr);
    return help ? 0 : 2;
  }
  signal(SIGPIPE, SIG_IGN);
  uint64_t limit = RaiseDescriptorLimit();
  uint64_t per_proc = (opts->conns + opts->procs - 1) / opts->procs;
  if (opts->scenario != Scenario::kUpgrade && per_proc + 64 > limit) {
    std::fprintf(stderr,
                 "kiv-bench: %llu connections per process exceed the descriptor limit %llu; raise --procs\n",
                 (unsigned long long)per_proc, (unsigned long long)limit);
    return 2;
  }
  Result result;
  bool ok = Coordinate(*opts, result, error);
  if (!error.empty()) std::fprintf(stderr, "kiv-bench: %s\n", error.c_str());
  std::string summary = opts->json ? SummaryJson(*opts, result) : SummaryText(*opts, result);
  std::fputs(summary.c_str(), stdout);
  return ok ? 0 : 1;
}
