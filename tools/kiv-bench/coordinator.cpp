/*
 * Forks o.procs workers, drives them through pipes and merges their results into one. Each worker
 * sends framed messages up its own pipe, ending with a final result; Coordinate polls these pipes,
 * and Parse updates the matching Child. Single bytes go down a second pipe to start the reports or
 * stop the worker. Once the poll loop has seen end of file from the workers, they are reaped and
 * their results added up.
 */
#include "coordinator.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <vector>

#include "fleet.h"

namespace kiv::bench {
namespace {

using Clock = std::chrono::steady_clock;

// The handler just sets this flag, since little else is allowed in a signal handler; the poll loop
// acts on it.
volatile sig_atomic_t g_interrupted = 0;
void OnInterrupt(int) { g_interrupted = 1; }

// Copied as raw bytes in host order, which works because both ends are forks of one process.
struct Header {
  uint32_t type;
  uint32_t len;
};

bool WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= size_t(w);
  }
  return true;
}

// One message per write while it fits in the pipe's atomic size, so a progress message is never torn.
void SendMsg(int fd, WorkerMsg type, std::string_view payload) {
  std::string buf(sizeof(Header), '\0');
  Header h{uint32_t(type), uint32_t(payload.size())};
  std::memcpy(buf.data(), &h, sizeof h);
  buf.append(payload);
  WriteAll(fd, buf.data(), buf.size());
}

struct Child {
  pid_t pid = -1;
  int up = -1;    // worker -> coordinator
  int down = -1;  // coordinator -> worker: kGo starts the reports, any other byte stops the worker
  std::string buf;
  Counters latest;
  Histogram interval;  // latencies reported since the last progress line
  bool ready = false;
  bool eof = false;
  bool stopped = false;
  bool has_result = false;
  Result result;
};

// Takes the complete messages off the front of the child's buffer.
void Parse(Child& k) {
  size_t off = 0;
  while (k.buf.size() - off >= sizeof(Header)) {
    Header h;
    std::memcpy(&h, k.buf.data() + off, sizeof h);
    // An incomplete message waits for the next read: with the 8-byte header and a len of 100, 107
    // buffered bytes leave it in place and 108 take it.
    if (k.buf.size() - off - sizeof h < h.len) break;
    std::string_view payload(k.buf.data() + off + sizeof h, h.len);
    switch (WorkerMsg(h.type)) {
      case WorkerMsg::kProgress:
        if (payload.size() >= sizeof(Counters)) {
          // Counters are running totals, so the newest replaces the old one; the histograms that
          // follow are partial and have to be merged.
          std::memcpy(&k.latest, payload.data(), sizeof(Counters));
          std::string_view rest = payload.substr(sizeof(Counters));
          Histogram h;
          if (!rest.empty() && h.ReadFrom(rest)) k.interval.Merge(h);
        }
        break;
      case WorkerMsg::kReady:
        k.ready = true;
        break;
      case WorkerMsg::kFinal:
        k.has_result = k.result.Deserialize(payload);
        if (k.has_result) k.latest = k.result.c;
        break;
    }
    off += sizeof h + h.len;
  }
  k.buf.erase(0, off);
}

// Sends at most one stop byte, so the loop can call it again on every pass.
void Stop(Child& k) {
  if (k.stopped || k.down < 0) return;
  k.stopped = true;
  char b = 'S';
  WriteAll(k.down, &b, 1);
}

void Go(Child& k) {
  if (k.stopped || k.down < 0) return;
  char b = kGo;
  WriteAll(k.down, &b, 1);
}

}  // namespace

std::optional<uint64_t> ReadRssKb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // stoull skips the blanks after the colon and stops at the unit: "VmRSS:  2048 kB" gives 2048.
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6));
  }
  return std::nullopt;
}

uint64_t RaiseDescriptorLimit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return 0;
  if (rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
    // Read again because setrlimit may have failed; the limit really in force is returned.
    getrlimit(RLIMIT_NOFILE, &rl);
  }
  return rl.rlim_cur;
}

bool Coordinate(const Options& o, Result& out, std::string& error) {
  uint64_t rss_before = 0;
  // Measured before any worker exists, so the baseline holds none of this run's connections.
  if (o.pid > 0) {
    auto rss = ReadRssKb(o.pid);
    if (!rss) {
      error = "cannot read VmRSS of process " + std::to_string(o.pid);
      return false;
    }
    rss_before = *rss;
  }

  std::vector<Child> kids(o.procs);
  std::vector<int> parent_fds;
  for (uint32_t i = 0; i < o.procs; ++i) {
    int up[2], down[2];
    if (pipe2(up, O_CLOEXEC) != 0 || pipe2(down, O_CLOEXEC) != 0) {
      error = std::string("pipe: ") + std::strerror(errno);
      break;
    }
    pid_t pid = fork();
    if (pid < 0) {
      error = std::string("fork: ") + std::strerror(errno);
      break;
    }
    if (pid == 0) {
      // The coordinator decides when a worker stops; Ctrl-C reaches it and it tells the workers.
      signal(SIGINT, SIG_IGN);
      signal(SIGTERM, SIG_IGN);
      // fork copied the coordinator's pipe ends of earlier workers. Left open here, they would
      // keep an earlier worker from seeing end of file if the coordinator died.
      for (int fd : parent_fds) ::close(fd);
      ::close(up[0]);
      ::close(down[1]);
      int to_parent = up[1];
      Result r = RunWorker(o, i, o.procs, down[0],
                           [to_parent](WorkerMsg t, std::string_view p) { SendMsg(to_parent, t, p); });
      SendMsg(to_parent, WorkerMsg::kFinal, r.Serialize());
      ::close(to_parent);
      // _exit skips the exit handlers and stdio buffers inherited from the coordinator, which
      // could otherwise run or be flushed twice.
      _exit(0);
    }
    ::close(up[1]);
    ::close(down[0]);
    kids[i].pid = pid;
    kids[i].up = up[0];
    kids[i].down = down[1];
    parent_fds.push_back(up[0]);
    parent_fds.push_back(down[1]);
  }
  if (!error.empty()) {
    // Workers already started are told to stop, and the loop below still runs to collect them.
    for (auto& k : kids) Stop(k);
  }

  struct sigaction sa {};
  sa.sa_handler = OnInterrupt;
  sigemptyset(&sa.sa_mask);
  struct sigaction old_int {
  }, old_term{};
  sigaction(SIGINT, &sa, &old_int);
  sigaction(SIGTERM, &sa, &old_term);

  const bool tty = isatty(2);
  const auto start = Clock::now();
  auto last_print = start;
  Counters printed;
  bool printed_any = false;
  std::optional<Clock::time_point> all_ready_at;
  bool measured = false;
  bool started = false;  // scenarios with reports: the workers were told to go
  uint64_t rss_after = 0;

  for (;;) {
    std::vector<pollfd> fds;
    std::vector<Child*> who;
    for (auto& k : kids) {
      if (k.pid > 0 && !k.eof) {
        fds.push_back({k.up, POLLIN, 0});
        who.push_back(&k);
      }
    }
    if (fds.empty()) break;
    // The 100 ms limit lets the settle timer and the progress line advance while no worker writes.
    int n = ::poll(fds.data(), fds.size(), 100);
    if (n < 0 && errno != EINTR) break;
    for (size_t i = 0; n > 0 && i < fds.size(); ++i) {
      if (!fds[i].revents) continue;
      char buf[65536];
      ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
      if (r > 0) {
        who[i]->buf.append(buf, size_t(r));
        Parse(*who[i]);
      } else if (r == 0 || errno != EINTR) {
        // The coordinator closed its own copy of the write end after the fork, so end of file
        // comes once the worker's copy is gone.
        who[i]->eof = true;
      }
    }
    if (g_interrupted) {
      for (auto& k : kids) Stop(k);
    }
    auto now = Clock::now();

    // Every worker has opened its connections (or is gone).
    const bool all_ready =
        std::all_of(kids.begin(), kids.end(), [](const Child& k) { return k.ready || k.eof || k.pid <= 0; });

    // Reports start together, after the connections are open, so no worker reports while another
    // is still connecting. A worker that has died does not hold up the rest.
    if (HasReports(o.scenario) && !started && all_ready) {
      started = true;
      for (auto& k : kids) Go(k);
    }

    if (o.scenario == Scenario::kIdle && !measured) {
      if (all_ready && !all_ready_at) all_ready_at = now;
      if (all_ready_at && now - *all_ready_at >= std::chrono::duration<double>(o.settle)) {
        // Memory is read before Stop, while the workers still hold their connections.
        if (o.pid > 0) rss_after = ReadRssKb(o.pid).value_or(0);
        measured = true;
        for (auto& k : kids) Stop(k);
      }
    }

    if (!o.quiet && now - last_print >= std::chrono::seconds(1)) {
      Counters sum;
      Histogram lat;
      for (auto& k : kids) {
        sum.Add(k.latest);
        lat.Merge(k.interval);
        k.interval = Histogram();
      }
      // A pass may come later than one second after the last line, so the real gap is passed on.
      double interval = std::chrono::duration<double>(now - last_print).count();
      std::string line =
          ProgressLine(std::chrono::duration<double>(now - start).count(), sum, printed, interval, lat);
      if (tty) {
        // Redraws one line in place: \r returns to its start and \033[K clears what a longer
        // earlier line left.
        std::fprintf(stderr, "\r%s\033[K", line.c_str());
      } else {
        std::fprintf(stderr, "%s\n", line.c_str());
      }
      std::fflush(stderr);
      printed = sum;
      printed_any = true;
      last_print = now;
    }
  }
  if (printed_any && tty) std::fprintf(stderr, "\n");

  sigaction(SIGINT, &old_int, nullptr);
  sigaction(SIGTERM, &old_term, nullptr);

  bool ok = error.empty();
  Result total;
  for (uint32_t i = 0; i < kids.size(); ++i) {
    auto& k = kids[i];
    if (k.pid <= 0) continue;
    int status = 0;
    while (waitpid(k.pid, &status, 0) < 0 && errno == EINTR) {
    }
    ::close(k.up);
    ::close(k.down);
    // One lost worker makes the whole run fail, but the others' results are still merged and out
    // is still filled. The first error is the one kept.
    if (!k.has_result) {
      ok = false;
      if (error.empty()) {
        error =
            "worker " + std::to_string(i) + " ended without a result (status " + std::to_string(status) + ")";
      }
      continue;
    }
    total.Merge(k.result);
  }
  if (o.pid > 0) {
    total.rss_before_kb = rss_before;
    total.rss_after_kb = rss_after;
  }
  out = std::move(total);
  return ok;
}

}  // namespace kiv::bench
