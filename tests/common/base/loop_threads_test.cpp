#include "common/base/loop_threads.h"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace kiv {
namespace {

struct ScalerCase {
  const char* name;
  unsigned max_threads;
  std::vector<double> busy;        // one per interval
  std::vector<unsigned> expected;  // threads in the loop after each interval
};

// v followed by n copies of x.
template <typename T>
std::vector<T> Then(std::vector<T> v, T x, int n) {
  v.insert(v.end(), size_t(n), x);
  return v;
}

// Threads join on one busy interval and leave only after leave_intervals quiet ones in a row; a busy
// interval in between starts the count again.
TEST(LoopScaler, JoinsAtOnceAndLeavesAfterALastingLull) {
  const int quiet = LoopLimits{}.leave_intervals;
  const ScalerCase cases[] = {
      {"idle stays on one thread", 2, {0.0, 0.1, 0.5, 0.75}, {1, 1, 1, 1}},
      {"one busy interval brings the second", 2, {0.9, 0.9, 1.9}, {2, 2, 2}},
      {"never more than the cores", 2, {1.0, 2.0, 2.0}, {2, 2, 2}},
      {"one thread is enough", 1, {1.0, 1.0}, {1, 1}},
      {"a lull shorter than the window keeps both", 2, Then(Then<double>({1.0}, 0.2, quiet - 1), 0.8, 1),
       Then<unsigned>({2}, 2, quiet)},
      {"a lasting lull sends one away", 2, Then<double>({1.0}, 0.2, quiet),
       Then(Then<unsigned>({2}, 2, quiet - 1), 1u, 1)},
      {"between the thresholds both stay", 2, Then<double>({1.0}, 0.72, 3 * quiet),
       Then<unsigned>({2}, 2, 3 * quiet)},
      {"up to four, then down one at a time", 4,
       Then<double>({0.8, 1.6, 2.4, 2.4}, 1.0, quiet),  // 1.0 < 0.7 * 3 but not < 0.7 * 2 once at three
       Then(Then<unsigned>({2, 3, 4, 4}, 4, quiet - 1), 3u, 1)},
  };
  for (const ScalerCase& c : cases) {
    LoopScaler scaler(c.max_threads);
    ASSERT_EQ(c.busy.size(), c.expected.size()) << c.name;
    for (size_t i = 0; i < c.busy.size(); ++i) {
      EXPECT_EQ(scaler.Next(c.busy[i]), c.expected[i]) << c.name << ", interval " << i;
    }
  }
}

// Handlers record the threads they ran on.
class Seen {
 public:
  void Add() {
    std::lock_guard lock(mu_);
    ids_.insert(std::this_thread::get_id());
  }
  bool OnlyOn(std::thread::id id) {
    std::lock_guard lock(mu_);
    return ids_.size() == 1 && *ids_.begin() == id;
  }
  size_t Threads() {
    std::lock_guard lock(mu_);
    return ids_.size();
  }

 private:
  std::mutex mu_;
  std::set<std::thread::id> ids_;
};

bool WaitFor(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(20)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Keeps the loop busy: a chain of handlers that each spin for 2 ms and post the next, until stopped.
class BusyChain {
 public:
  BusyChain(boost::asio::io_context& io, Seen* seen = nullptr) : io_(io), seen_(seen) {}
  void Start() {
    boost::asio::post(io_, [this] { Link(); });
  }
  void Stop() { spin_ = false; }

 private:
  void Link() {
    if (seen_) seen_->Add();
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(2);
    while (std::chrono::steady_clock::now() < until) {
    }
    if (spin_) boost::asio::post(io_, [this] { Link(); });
  }

  boost::asio::io_context& io_;
  Seen* seen_;
  std::atomic<bool> spin_{true};
};

// Low thresholds, so that a loop thread that gets only part of a core on a loaded machine still counts
// as busy, and an idle one as idle.
constexpr LoopLimits kEasy{0.2, 0.05, 5};

// A quiet loop stays on the calling thread; a loop kept busy gets the second thread, which runs handlers
// too; when the load is gone the second thread leaves; and Run returns once the loop runs out of work.
TEST(LoopThreads, SecondThreadJoinsUnderLoadAndLeavesAfter) {
  boost::asio::io_context io;
  auto guard = boost::asio::make_work_guard(io);
  LoopThreads loop(io, 2, std::chrono::milliseconds(20), kEasy);
  std::thread::id caller;
  std::thread runner([&] {
    caller = std::this_thread::get_id();
    loop.Run();
  });

  Seen quiet;
  std::atomic<int> ran{0};
  for (int i = 0; i < 200; ++i) {
    boost::asio::post(io, [&] {
      quiet.Add();
      ++ran;
    });
  }
  ASSERT_TRUE(WaitFor([&] { return ran == 200; }));
  EXPECT_TRUE(quiet.OnlyOn(caller));
  EXPECT_EQ(loop.active(), 1u);

  // Two chains, so that two threads can run handlers at once.
  Seen busy;
  BusyChain one(io, &busy), two(io, &busy);
  one.Start();
  two.Start();
  EXPECT_TRUE(WaitFor([&] { return loop.active() == 2 && busy.Threads() == 2; }))
      << "active " << loop.active() << ", threads seen " << busy.Threads();

  one.Stop();
  two.Stop();
  EXPECT_TRUE(WaitFor([&] { return loop.active() == 1; }));

  guard.reset();
  runner.join();  // hangs if a thread stays behind
  EXPECT_TRUE(io.stopped());
}

// stop() ends Run whether the other threads are in the loop or waiting outside it.
TEST(LoopThreads, StopEndsRunWithThreadsInAndOut) {
  for (bool loaded : {false, true}) {
    boost::asio::io_context io;
    auto guard = boost::asio::make_work_guard(io);
    LoopThreads loop(io, 3, std::chrono::milliseconds(20), kEasy);
    std::thread runner([&] { loop.Run(); });
    BusyChain chain(io);
    if (loaded) {
      chain.Start();
      EXPECT_TRUE(WaitFor([&] { return loop.active() >= 2; })) << "loaded";
    }
    io.stop();
    runner.join();
  }
}

// A handler that throws ends Run with its exception, and no thread is left behind (a joinable thread at
// the end of Run would terminate the process).
TEST(LoopThreads, HandlerExceptionLeavesRunWithEveryThreadJoined) {
  boost::asio::io_context io;
  auto guard = boost::asio::make_work_guard(io);
  LoopThreads loop(io, 2, std::chrono::milliseconds(20), kEasy);
  boost::asio::post(io, [] { throw std::runtime_error("handler failed"); });
  EXPECT_THROW(loop.Run(), std::runtime_error);
}

}  // namespace
}  // namespace kiv
