// gateway-load: opens N WebSocket connections to 127.0.0.1:port from loopback source addresses
// 127.0.0.2 and up, upgrades each one, keeps them all open and idle, and reports the upgrade rate and the
// growth of the server's resident memory per connection. The connections are split over several worker
// processes so that no process needs more descriptors than its limit allows.
//
// The memory baseline is taken with a few warm-up connections already open, so that one-time costs
// (code pages of the TLS library faulted in by the first SHA-1, per-thread buffers) are not charged to
// the connections measured.
//
// usage: gateway-load --port P --conns N --server-pid PID [--procs 2] [--sources 8] [--window 256]
//                     [--warmup 200] [--settle-ms 2000] [--label name]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

struct Options {
  int port = 8000;
  int conns = 5000;
  int server_pid = 0;
  int procs = 2;
  int sources = 8;
  int window = 256;
  int warmup = 200;
  int settle_ms = 2000;
  std::string label = "server";
};

int64_t NowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

long RssKb(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (in >> key) {
    if (key == "VmRSS:") {
      long kb = 0;
      in >> kb;
      return kb;
    }
    in.ignore(1 << 16, '\n');
  }
  return -1;
}

// CPU time (user + system) the process has used, in seconds.
double CpuSeconds(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::vector<std::string> fields;
  size_t at = close + 2;
  while (at < stat.size()) {
    size_t sp = stat.find(' ', at);
    if (sp == std::string::npos) sp = stat.size();
    fields.push_back(stat.substr(at, sp - at));
    at = sp + 1;
  }
  if (fields.size() < 13) return -1;
  // After the name: state(0) ... utime(11) stime(12), in clock ticks.
  return (std::atof(fields[11].c_str()) + std::atof(fields[12].c_str())) / double(sysconf(_SC_CLK_TCK));
}

const char kRequest[] =
    "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";

struct Conn {
  int fd = -1;
  bool sent = false;
  std::string head;
};

struct WorkerResult {
  int64_t start_ns = 0;
  int64_t end_ns = 0;
  int upgraded = 0;
  int failed = 0;
};

// Opens and upgrades n connections with at most window handshakes in flight.
WorkerResult Work(const Options& o, int n, int first_source) {
  WorkerResult r;
  int ep = epoll_create1(EPOLL_CLOEXEC);
  std::vector<Conn> conns(static_cast<size_t>(n));
  int next = 0, in_flight = 0;
  auto open_one = [&](int i) {
    Conn& c = conns[size_t(i)];
    c.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (c.fd < 0) {
      ++r.failed;
      return;
    }
    int one = 1;
    setsockopt(c.fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    sockaddr_in src{};
    src.sin_family = AF_INET;
    src.sin_addr.s_addr = htonl((127u << 24) | unsigned(first_source + i % o.sources));
    bind(c.fd, reinterpret_cast<sockaddr*>(&src), sizeof src);
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons(uint16_t(o.port));
    dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(c.fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0 && errno != EINPROGRESS) {
      close(c.fd);
      c.fd = -1;
      ++r.failed;
      return;
    }
    epoll_event ev{};
    ev.events = EPOLLOUT | EPOLLIN;
    ev.data.u32 = uint32_t(i);
    epoll_ctl(ep, EPOLL_CTL_ADD, c.fd, &ev);
    ++in_flight;
  };
  auto finish = [&](Conn& c, bool ok) {
    epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
    --in_flight;
    if (ok) {
      ++r.upgraded;
    } else {
      ++r.failed;
      close(c.fd);
      c.fd = -1;
    }
    std::string().swap(c.head);
  };

  r.start_ns = NowNs();
  std::vector<epoll_event> events(512);
  while (r.upgraded + r.failed < n) {
    while (in_flight < o.window && next < n) open_one(next++);
    int k = epoll_wait(ep, events.data(), int(events.size()), 10000);
    if (k <= 0) break;
    for (int e = 0; e < k; ++e) {
      Conn& c = conns[events[size_t(e)].data.u32];
      if (c.fd < 0) continue;
      if (!c.sent && (events[size_t(e)].events & EPOLLOUT)) {
        int err = 0;
        socklen_t len = sizeof err;
        getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0 ||
            send(c.fd, kRequest, sizeof kRequest - 1, MSG_NOSIGNAL) != ssize_t(sizeof kRequest - 1)) {
          finish(c, false);
          continue;
        }
        c.sent = true;
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u32 = events[size_t(e)].data.u32;
        epoll_ctl(ep, EPOLL_CTL_MOD, c.fd, &ev);
        continue;
      }
      if (events[size_t(e)].events & (EPOLLIN | EPOLLERR | EPOLLHUP)) {
        char buf[1024];
        ssize_t got = recv(c.fd, buf, sizeof buf, 0);
        if (got <= 0) {
          if (got < 0 && errno == EAGAIN) continue;
          finish(c, false);
          continue;
        }
        c.head.append(buf, size_t(got));
        if (c.head.find("\r\n\r\n") != std::string::npos) finish(c, c.head.rfind("HTTP/1.1 101 ", 0) == 0);
      }
    }
  }
  r.end_ns = NowNs();
  close(ep);
  return r;
}

Options Parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--port")
      o.port = std::atoi(v.c_str());
    else if (k == "--conns")
      o.conns = std::atoi(v.c_str());
    else if (k == "--server-pid")
      o.server_pid = std::atoi(v.c_str());
    else if (k == "--procs")
      o.procs = std::max(1, std::atoi(v.c_str()));
    else if (k == "--sources")
      o.sources = std::max(1, std::atoi(v.c_str()));
    else if (k == "--window")
      o.window = std::max(1, std::atoi(v.c_str()));
    else if (k == "--settle-ms")
      o.settle_ms = std::atoi(v.c_str());
    else if (k == "--label")
      o.label = v;
  }
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  Options o = Parse(argc, argv);
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
  // Warm-up connections from a source address of their own, open until the end.
  WorkerResult warm = Work(o, o.warmup, 250);
  if (warm.failed > 0) std::fprintf(stderr, "gateway-load: %d warm-up connections failed\n", warm.failed);
  usleep(useconds_t(o.settle_ms) * 1000);
  long rss_before = o.server_pid > 0 ? RssKb(o.server_pid) : -1;
  double cpu_before = o.server_pid > 0 ? CpuSeconds(o.server_pid) : -1;

  struct Worker {
    pid_t pid;
    int result_fd;  // the worker writes its WorkerResult here
    int hold_fd;    // closing it lets the worker close its connections and exit
  };
  std::vector<Worker> workers;
  for (int p = 0; p < o.procs; ++p) {
    int n = o.conns / o.procs + (p < o.conns % o.procs ? 1 : 0);
    int result[2], hold[2];
    if (pipe(result) != 0 || pipe(hold) != 0) return 1;
    pid_t pid = fork();
    if (pid == 0) {
      close(result[0]);
      close(hold[1]);
      WorkerResult r = Work(o, n, 2 + p * o.sources);
      (void)!write(result[1], &r, sizeof r);
      char c;
      (void)!read(hold[0], &c, 1);  // returns when the parent closes its end
      _exit(0);
    }
    close(result[1]);
    close(hold[0]);
    workers.push_back({pid, result[0], hold[1]});
  }
  WorkerResult all;
  all.start_ns = INT64_MAX;
  for (auto& w : workers) {
    WorkerResult r;
    if (read(w.result_fd, &r, sizeof r) != ssize_t(sizeof r)) return 1;
    all.start_ns = std::min(all.start_ns, r.start_ns);
    all.end_ns = std::max(all.end_ns, r.end_ns);
    all.upgraded += r.upgraded;
    all.failed += r.failed;
  }
  double secs = double(all.end_ns - all.start_ns) / 1e9;
  double cpu_used = o.server_pid > 0 ? CpuSeconds(o.server_pid) - cpu_before : -1;
  usleep(useconds_t(o.settle_ms) * 1000);
  long rss_after = o.server_pid > 0 ? RssKb(o.server_pid) : -1;

  std::printf("%-16s conns=%d upgraded=%d failed=%d upgrade_time=%.3fs upgrades_per_s=%.0f", o.label.c_str(),
              o.conns, all.upgraded, all.failed, secs, all.upgraded / secs);
  if (rss_before >= 0) {
    std::printf(" rss_before=%ldKiB rss_after=%ldKiB rss_per_conn=%.0fB server_cpu_per_upgrade=%.1fus",
                rss_before, rss_after,
                all.upgraded > 0 ? double(rss_after - rss_before) * 1024.0 / all.upgraded : 0.0,
                all.upgraded > 0 ? cpu_used * 1e6 / all.upgraded : 0.0);
  }
  std::printf("\n");
  std::fflush(stdout);

  for (auto& w : workers) close(w.hold_fd);
  for (auto& w : workers) waitpid(w.pid, nullptr, 0);
  return all.failed == 0 ? 0 : 2;
}
