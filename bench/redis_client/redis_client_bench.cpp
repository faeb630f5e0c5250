// Commands per second of the Redis client with 1, 16 and 256 concurrent callers (half SET, half GET),
// next to redis-benchmark (plain and -P 16) against the same private redis-server in the same run.
//
//   kiv_bench_redis_client [--seconds S] [--threads T] [--pool N] [--callers 1,16,256]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/db/redis.h"

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// Binds a loopback socket to port 0, so the kernel picks an unused port, and reads the choice back
// with getsockname. The socket is closed again because redis-server has to bind the port itself.
uint16_t FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// A redis-server of our own, ended with the run.
class Server {
 public:
  Server() {
    char templ[] = "/tmp/kiv-bench-redis-XXXXXX";
    dir_ = mkdtemp(templ);
    port_ = FreePort();
    std::string port = std::to_string(port_);
    pid_ = fork();
    if (pid_ == 0) {
      // The kernel kills the child if the benchmark dies without running the destructor, so no
      // server is left behind. The setting survives execlp.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      execlp("redis-server", "redis-server", "--port", port.c_str(), "--bind", "127.0.0.1", "--save", "",
             "--appendonly", "no", "--dir", dir_.c_str(), "--logfile", (dir_ + "/redis.log").c_str(),
             nullptr);
      // Reached only when execlp fails. _exit leaves without running exit handlers or flushing the
      // stdio buffers copied from the parent.
      _exit(127);
    }
    // Up to 2000 tries with 10 ms between them, so at least 20 s pass before giving up. Until the
    // server is ready, Cli returns something other than PONG.
    for (int i = 0; i < 2000; ++i) {
      if (Cli("PING") == "PONG") return;
      std::this_thread::sleep_for(10ms);
    }
    std::fprintf(stderr, "redis-server did not start\n");
    std::exit(1);
  }
  ~Server() {
    ::kill(pid_, SIGTERM);
    // Reaps the child and waits for its end before the directory goes, since the server may write
    // there until then.
    waitpid(pid_, nullptr, 0);
    std::filesystem::remove_all(dir_);
  }
  uint16_t port() const { return port_; }
  std::string Cli(const std::string& cmd) const {
    return Run("redis-cli -p " + std::to_string(port_) + " " + cmd);
  }

  // Runs cmd through the shell and returns its standard output without trailing line ends, so that
  // the PING answer can be compared with PONG directly. Error output is dropped, and a popen
  // failure gives an empty text.
  static std::string Run(const std::string& cmd) {
    std::string out;
    FILE* p = popen((cmd + " 2>/dev/null").c_str(), "r");
    if (p == nullptr) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
    pclose(p);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
  }

 private:
  std::string dir_;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
};

// One load generator: it sends its next command only after the last reply, so the number of
// callers bounds the commands in flight. The shared_ptr in the coroutine frame keeps the client
// alive; the flag and the counters are plain pointers and must outlive the running loop.
asio::awaitable<void> Caller(std::shared_ptr<kiv::db::RedisClient> c, int id, const std::atomic<bool>* stop,
                             std::atomic<uint64_t>* done, std::atomic<uint64_t>* failed) {
  // Ids 0 to 999 get a key each, and id 1000 shares bench:0. The 1000 keys and the 16-byte value
  // match -r 1000 and -d 16 in RedisBenchmark.
  std::string key = "bench:" + std::to_string(id % 1000);
  std::string value(16, 'v');
  for (uint64_t i = 0; !stop->load(std::memory_order_relaxed); ++i) {
    std::vector<std::string> args;
    if (i % 2 == 0) {
      args = {"SET", key, value};
    } else {
      args = {"GET", key};
    }
    auto r = co_await c->Command(std::move(args));
    if (!r.Ok()) failed->fetch_add(1, std::memory_order_relaxed);
    // Failed commands count here too, so failed is a part of done.
    done->fetch_add(1, std::memory_order_relaxed);
  }
}

struct Figure {
  double ops = 0;
  uint64_t failed = 0;
};

Figure MeasureClient(uint16_t port, int callers, int threads, int pool, std::chrono::seconds duration) {
  asio::io_context ctx(threads);
  kiv::db::RedisOptions o;
  o.host = "127.0.0.1:" + std::to_string(port);
  o.pool_size = pool;
  auto client = kiv::db::RedisClient::Create(ctx.get_executor(), o);
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> done{0}, failed{0};
  for (int i = 0; i < callers; ++i)
    asio::co_spawn(ctx, Caller(client, i, &stop, &done, &failed), asio::detached);
  std::vector<std::thread> pool_threads;
  for (int t = 0; t < threads; ++t) pool_threads.emplace_back([&] { ctx.run(); });

  std::this_thread::sleep_for(500ms);  // warm-up: connections open, buffers grow
  // Only the difference between two readings of done is used, which leaves out the warm-up. failed
  // is not reset, so it covers the whole run.
  uint64_t start_count = done.load();
  auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(duration);
  uint64_t end_count = done.load();
  auto end = std::chrono::steady_clock::now();
  stop = true;
  // Gives the callers time to finish their command and see stop before the client is closed under
  // them.
  std::this_thread::sleep_for(200ms);
  client->Close();
  ctx.stop();
  // The threads run ctx, and the callers point at the locals above, so the threads must end before
  // this function returns.
  for (auto& t : pool_threads) t.join();
  Figure f;
  f.ops = double(end_count - start_count) / std::chrono::duration<double>(end - start).count();
  f.failed = failed.load();
  return f;
}

// Mean of the SET and GET figures of redis-benchmark --csv.
double RedisBenchmark(uint16_t port, int pipeline, int requests) {
  std::string cmd = "redis-benchmark -h 127.0.0.1 -p " + std::to_string(port) + " -t set,get -n " +
                    std::to_string(requests) + " -d 16 -r 1000 --csv";
  if (pipeline > 1) cmd += " -P " + std::to_string(pipeline);
  std::string out = Server::Run(cmd);
  double sum = 0;
  int n = 0;
  size_t pos = 0;
  while (pos < out.size()) {
    size_t end = out.find('\n', pos);
    std::string line = out.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    pos = end == std::string::npos ? out.size() : end + 1;
    if (line.rfind("\"SET\"", 0) != 0 && line.rfind("\"GET\"", 0) != 0) continue;
    auto q1 = line.find(",\"");
    if (q1 == std::string::npos) continue;
    // In a line starting "SET","90000.00" q1 is 5, and atof reads from index 7 up to the closing
    // quote. With a GET figure of 110000 the mean is 100000.
    sum += std::atof(line.c_str() + q1 + 2);
    ++n;
  }
  return n > 0 ? sum / n : 0;
}

// Turns "1,16,256" into three numbers. A trailing comma adds nothing, an empty item between commas
// becomes 0 through atoi, and an empty text gives an empty list.
std::vector<int> ParseList(const std::string& s) {
  std::vector<int> out;
  size_t pos = 0;
  while (pos < s.size()) {
    size_t end = s.find(',', pos);
    out.push_back(std::atoi(s.substr(pos, end == std::string::npos ? std::string::npos : end - pos).c_str()));
    pos = end == std::string::npos ? s.size() : end + 1;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 3, threads = 1, pool = 4;
  std::vector<int> callers = {1, 16, 256};
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--seconds") seconds = std::atoi(argv[i + 1]);
    if (a == "--threads") threads = std::atoi(argv[i + 1]);
    if (a == "--pool") pool = std::atoi(argv[i + 1]);
    if (a == "--callers") callers = ParseList(argv[i + 1]);
  }
  signal(SIGPIPE, SIG_IGN);
  Server server;

  // redis-benchmark runs before and after our rows; the mean stands for it, so a load that comes and goes
  // on a shared machine touches both sides alike.
  double plain = RedisBenchmark(server.port(), 1, 200000);
  double piped_before = RedisBenchmark(server.port(), 16, 2000000);
  std::vector<std::pair<int, Figure>> rows;
  for (int n : callers)
    rows.emplace_back(n, MeasureClient(server.port(), n, threads, pool, std::chrono::seconds(seconds)));
  double piped_after = RedisBenchmark(server.port(), 16, 2000000);
  // This mean is the 100 % base of the last column, so a client row with half as many commands per
  // second reads 50 %.
  double piped = (piped_before + piped_after) / 2;

  std::printf("redis-server on 127.0.0.1:%u; client: %d io thread(s), pool %d, %d s per row\n\n",
              server.port(), threads, pool, seconds);
  std::printf("%-44s %14s %12s\n", "load (SET/GET half each, 16-byte values)", "commands/s", "vs -P 16");
  std::printf("%-44s %14.0f %11.0f%%\n", "redis-benchmark -c 50", plain, 100 * plain / piped);
  std::printf("%-44s %14.0f %11.0f%%   (%.0f before, %.0f after)\n", "redis-benchmark -c 50 -P 16", piped,
              100.0, piped_before, piped_after);
  for (const auto& [n, f] : rows) {
    std::string label = "kiv client, " + std::to_string(n) + " caller" + (n == 1 ? "" : "s");
    std::printf("%-44s %14.0f %11.0f%%", label.c_str(), f.ops, 100 * f.ops / piped);
    if (f.failed > 0) std::printf("  (%llu failed)", static_cast<unsigned long long>(f.failed));
    std::printf("\n");
  }
  return 0;
}
