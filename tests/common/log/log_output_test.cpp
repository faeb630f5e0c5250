// The loggers' way to standard output: a destination that stops reading costs the callers nothing but
// dropped entries, which the log then tells of; entries and diagnostic lines keep their order; nothing
// queued is lost when the process exits.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <boost/json/parse.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/base/output_queue.h"
#include "common/base/stdout.h"
#include "common/log/log.h"
#include "fixtures/pipe.h"
#include "fixtures/stdout_to_file.h"

namespace kiv::log {
namespace {

using namespace std::chrono_literals;
using Form = Logger::Form;
using WallClock = std::chrono::steady_clock;  // to bound how long a call took, nothing else

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Several threads log into a pipe nobody reads, far more than the pipe and the queue hold. Every call
// returns at once; once a reader comes, the entries that got through arrive, followed by the notices, whose
// counts add up to exactly what was dropped.
TEST(LogOutputTest, UnreadOutputDropsEntriesAndTellsHowMany) {
  test::Pipe pipe;
  ASSERT_TRUE(pipe.ok());
  constexpr size_t kCap = 32 << 10;
  constexpr int kThreads = 3;
  constexpr int kPerThread = 3000;  // about 1.2 MB of production entries
  auto queue = std::make_unique<OutputQueue>(pipe.write_end(), kCap);
  Options o;
  o.output = queue.get();
  auto logger = std::make_unique<Logger>(Form::kProduction, std::move(o));

  std::vector<WallClock::duration> slowest(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        auto start = WallClock::now();
        // Distinct messages so that sampling keeps every entry.
        logger->Infow("entry " + std::to_string(t) + " " + std::to_string(i), "pad", std::string(300, 'p'));
        slowest[t] = std::max(slowest[t], WallClock::now() - start);
      }
    });
  }
  for (auto& th : threads) th.join();
  for (auto s : slowest) EXPECT_LT(s, 2s);
  EXPECT_LE(queue->queued_bytes(), kCap);
  const uint64_t dropped = queue->dropped();
  EXPECT_GT(dropped, 0u);

  pipe.Drain();
  ASSERT_TRUE(pipe.WaitFor(
      [](const std::string& t) { return t.find("log entries no longer dropped") != std::string::npos; }, 30s))
      << "no recovery notice";
  logger.reset();
  queue.reset();
  std::string text = pipe.CloseWriteAndCollect();

  uint64_t written = 0, told = 0, total = 0;
  int notices = 0;
  for (const std::string& line : Lines(text)) {
    auto obj = boost::json::parse(line).as_object();
    std::string msg(obj.at("msg").as_string());
    if (msg.starts_with("entry ")) {
      ++written;
    } else if (msg == "log entries dropped") {
      ++notices;
      EXPECT_EQ(obj.at("level").as_string(), "warn");
      EXPECT_GE(obj.at("seconds").to_number<int64_t>(), 1);
      told += obj.at("count").to_number<uint64_t>();
    } else {
      ASSERT_EQ(msg, "log entries no longer dropped") << line;
      EXPECT_EQ(obj.at("level").as_string(), "info");
      total = obj.at("total").to_number<uint64_t>();
    }
  }
  EXPECT_GE(notices, 1);
  EXPECT_EQ(told, dropped);
  EXPECT_EQ(total, dropped);
  EXPECT_EQ(written + dropped, uint64_t(kThreads * kPerThread));
}

// Logger entries and PrintStdout lines share one queue: standard output shows them in the order they were
// made, from each thread, each whole.
TEST(LogOutputTest, EntriesAndDiagnosticLinesKeepTheirOrder) {
  const std::string path = ::testing::TempDir() + "/kiv_log_order_" + std::to_string(::getpid());
  constexpr int kThreads = 2;
  constexpr int kRounds = 2000;
  {
    Logger l(Form::kDevelopment, Options{.stacktrace = false});
    test::StdoutToFile redirect(path);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&l, t] {
        for (int i = 0; i < kRounds; ++i) {
          l.Infof("entry %d %d", t, i);
          PrintStdout("88888888 line " + std::to_string(t) + " " + std::to_string(i) + "\n");
        }
      });
    }
    for (auto& th : threads) th.join();
  }
  std::ifstream in(path);
  std::vector<int> next(kThreads, 0);  // 2 * i for an entry, 2 * i + 1 for the line after it
  for (std::string line; std::getline(in, line);) {
    int t = -1, i = -1;
    if (size_t at = line.find("\tentry "); at != std::string::npos) {
      ASSERT_EQ(std::sscanf(line.c_str() + at, "\tentry %d %d", &t, &i), 2) << line;
      ASSERT_TRUE(t >= 0 && t < kThreads) << line;
      EXPECT_EQ(next[t], 2 * i) << line;
    } else {
      ASSERT_EQ(std::sscanf(line.c_str(), "88888888 line %d %d", &t, &i), 2) << line;
      ASSERT_TRUE(t >= 0 && t < kThreads) << line;
      EXPECT_EQ(next[t], 2 * i + 1) << line;
    }
    next[t] += 1;
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], 2 * kRounds) << t;
  std::remove(path.c_str());
}

// A process that exits while its destination lags still writes everything it logged: the exit handler
// waits for the queue. The child logs into a pipe this process reads only once the child says it is about
// to exit, so that most of its entries are still queued then.
TEST(LogOutputTest, ExitWritesWhatIsStillQueued) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process, whose queue is its own
  constexpr int kEntries = 20000;
  int data[2] = {-1, -1}, ready[2] = {-1, -1};  // [0] read here, [1] written by the child
  std::atomic<bool> child_gone{false};
  std::string text;
  std::thread reader;
  // The child runs this test again from the start: it finds the parent's pipes in the environment.
  const char* inherited = std::getenv("KIV_LOG_EXIT_TEST_FDS");
  if (inherited != nullptr) {
    ASSERT_EQ(std::sscanf(inherited, "%d,%d", &data[1], &ready[1]), 2);
  } else {
    ASSERT_EQ(::pipe(data), 0);
    ASSERT_EQ(::pipe(ready), 0);
    ::setenv("KIV_LOG_EXIT_TEST_FDS", (std::to_string(data[1]) + "," + std::to_string(ready[1])).c_str(), 1);
    reader = std::thread([&] {
      pollfd p{ready[0], POLLIN, 0};
      while (!child_gone.load() && ::poll(&p, 1, 50) == 0) {
      }
      char buf[65536];
      for (ssize_t n; (n = ::read(data[0], buf, sizeof buf)) > 0;) text.append(buf, size_t(n));
    });
  }
  EXPECT_EXIT(
      {
        std::fflush(stdout);  // what GoogleTest printed stays out of the pipe
        ::dup2(data[1], STDOUT_FILENO);
        Logger l(Form::kDevelopment, Options{});
        for (int i = 0; i < kEntries; ++i) l.Infof("entry %d", i);
        (void)!::write(ready[1], "x", 1);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  child_gone = true;
  ::close(data[1]);  // the child's copies closed when it ended: the reader sees the end
  reader.join();
  ::unsetenv("KIV_LOG_EXIT_TEST_FDS");
  for (int fd : {data[0], ready[0], ready[1]}) ::close(fd);
  std::vector<std::string> lines = Lines(text);
  ASSERT_EQ(lines.size(), size_t(kEntries));
  for (int i = 0; i < kEntries; ++i)
    ASSERT_NE(lines[i].find("\tentry " + std::to_string(i)), std::string::npos);
}

}  // namespace
}  // namespace kiv::log
