// kiv-admin: the operator's view of the election's state in Redis (groups, masters, ranks, records, the
// announcement channel) and a check for what needs attention.
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "commands.h"
#include "model/node.h"
#include "options.h"
#include "token.h"
#include "util/local_settings.h"

namespace {

volatile sig_atomic_t stop_requested = 0;

void OnStopSignal(int) { stop_requested = 1; }

int Fail(const std::string& text) {
  std::fprintf(stderr, "kiv-admin: %s\n", text.c_str());
  return 2;
}

// What was printed must have reached standard output: a token written to a full disk is no token issued.
int Finish(int status) {
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    return Fail(std::string("cannot write standard output: ") + std::strerror(errno));
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace kiv::admin;
  ParseOutcome parsed = ParseArgs(argc, argv);
  if (parsed.help) {
    std::fputs(Usage().c_str(), stdout);
    return 0;
  }
  if (!parsed.options) return Fail(parsed.error);
  const Options& opts = *parsed.options;

  // Scores are computed from records with the service's weight table.
  kiv::model::InitNodeTypeWeight();
  signal(SIGPIPE, SIG_IGN);
  // Installed before connecting, so a stop asked for while connecting is not lost; no SA_RESTART, so a
  // wait in poll returns at once.
  struct sigaction sa {};
  sa.sa_handler = OnStopSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);

  if (opts.command == Command::kToken) {
    kiv::Result<int> issued = RunToken(opts, int64_t(std::time(nullptr)), stdout);
    return issued.Ok() ? Finish(issued.value) : Fail(issued.err.Text());
  }

  auto endpoint = ResolveEndpoint(opts);
  if (!endpoint.Ok()) return Fail(endpoint.err.Text());
  auto store = Store::Connect(endpoint.value, opts.timeout);
  if (!store.Ok()) return Fail(store.err.Text());

  Quota quota = ResolveQuota(opts.quota, kiv::util::ReadLocalSettings());
  kiv::Result<int> r;
  switch (opts.command) {
    case Command::kGroups:
      r = RunGroups(*store.value, opts, quota, stdout);
      break;
    case Command::kGroup:
      r = RunGroup(*store.value, opts, quota, stdout);
      break;
    case Command::kNode:
      r = RunNode(*store.value, opts, stdout);
      break;
    case Command::kCheck:
      r = RunCheck(*store.value, opts, quota, stdout);
      break;
    case Command::kToken:
      break;  // answered above
    case Command::kWatch:
      r = RunWatch(
          *store.value, opts, stdout,
          [&](const std::string& line) {
            std::fprintf(stderr, "kiv-admin: %s on %s; SIGINT or SIGTERM stops\n", line.c_str(),
                         endpoint.value.Shown().c_str());
          },
          [] { return stop_requested != 0; });
      break;
  }
  if (!r.Ok()) return Fail(r.err.Text());
  return Finish(r.value);
}
