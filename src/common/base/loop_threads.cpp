#include "common/base/loop_threads.h"

#include <pthread.h>
#include <time.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace kiv {

unsigned LoopScaler::Next(double busy) {
  if (active_ < max_ && busy > limits_.join_busy * active_) {
    ++active_;
    quiet_ = 0;
  } else if (active_ > 1 && busy < limits_.leave_busy * (active_ - 1)) {
    if (++quiet_ >= limits_.leave_intervals) {
      --active_;
      quiet_ = 0;
    }
  } else {
    quiet_ = 0;
  }
  return active_;
}

namespace {

// CPU time of a thread, in nanoseconds; 0 when the clock cannot be read (the thread then counts as idle,
// and the loop falls back to its first thread).
int64_t ThreadCpuNs(pthread_t thread) {
  clockid_t clock;
  timespec ts{};
  if (pthread_getcpuclockid(thread, &clock) != 0 || clock_gettime(clock, &ts) != 0) return 0;
  return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

}  // namespace

void LoopThreads::Run() {
  if (threads_ == 1) {
    io_.run();
    return;
  }

  // active_ changes and done is set under mu, so that no thread misses either while it waits on cv.
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;

  // Thread i (1-based among the others) is in the loop while active() > i. It leaves at the end of a slice
  // of the loop, so a thread told to leave finishes what it is running first and then at most one
  // interval's wait.
  std::vector<std::thread> others;
  others.reserve(threads_ - 1);
  for (unsigned i = 1; i < threads_; ++i) {
    others.emplace_back([&, i] {
      for (;;) {
        {
          std::unique_lock lock(mu);
          cv.wait(lock, [&] { return done || active() > i; });
          if (done) return;
        }
        io_.run_for(interval_);
        if (io_.stopped()) return;
      }
    });
  }

  std::vector<pthread_t> ids{pthread_self()};
  for (auto& t : others) ids.push_back(t.native_handle());
  std::thread monitor([&] {
    LoopScaler scaler(threads_, limits_);
    auto cpu = [&] {
      int64_t sum = 0;
      for (pthread_t id : ids) sum += ThreadCpuNs(id);
      return sum;
    };
    auto last_wall = std::chrono::steady_clock::now();
    int64_t last_cpu = cpu();
    std::unique_lock lock(mu);
    while (!cv.wait_for(lock, interval_, [&] { return done; })) {
      lock.unlock();
      auto wall = std::chrono::steady_clock::now();
      int64_t used = cpu();
      auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(wall - last_wall).count();
      unsigned next = scaler.Next(elapsed > 0 ? double(used - last_cpu) / double(elapsed) : 0.0);
      last_wall = wall;
      last_cpu = used;
      lock.lock();
      if (next != active()) {
        active_.store(next, std::memory_order_relaxed);
        cv.notify_all();
      }
    }
  });

  auto finish = [&] {
    {
      std::lock_guard lock(mu);
      done = true;
    }
    cv.notify_all();
    for (auto& t : others) t.join();
    monitor.join();
  };
  try {
    io_.run();
  } catch (...) {
    // A handler that throws ends the loop as it would on one thread; the helpers must not outlive it.
    io_.stop();
    finish();
    throw;
  }
  finish();
}

}  // namespace kiv
