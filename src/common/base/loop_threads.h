// The threads that run the process's one event loop: as many as there are cores, of which only as many
// take part as the load needs.
#pragma once

#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>

namespace kiv {

// When LoopScaler adds or takes away a thread.
struct LoopLimits {
  // A thread joins when the running ones averaged more than this share of a core over one interval.
  double join_busy = 0.75;
  // One leaves when the running ones, all together, used less than this share of a core per thread
  // that would remain, for leave_intervals intervals in a row. The same load costs one thread fewer
  // 1.2-2x less CPU (measured at 1,000-5,000 reports/s), so a thread that left is not called back at
  // once.
  double leave_busy = 0.7;
  int leave_intervals = 10;
};

// Decides, once per interval, how many threads run the loop. With several threads in it, Asio hands the
// loop to another thread at almost every event (a futex wake-up and a context switch each time), which
// at low and middling load costs more than the work itself: measured, a report at 1,000/s took twice the
// CPU with two threads as with one. So threads join while the running ones are busy and leave once the
// load fits on fewer with room to spare. Pure: fed the measured load, it only counts.
class LoopScaler {
 public:
  explicit LoopScaler(unsigned max_threads, LoopLimits limits = {})
      : max_(max_threads < 1 ? 1 : max_threads), limits_(limits) {}

  // busy: CPU time all loop threads used over the interval, in cores (1.0 = one core all the time).
  // Returns how many threads run the loop from now on.
  unsigned Next(double busy);
  unsigned active() const { return active_; }

 private:
  unsigned max_;
  LoopLimits limits_;
  unsigned active_ = 1;
  int quiet_ = 0;
};

// Runs io on the calling thread and on up to threads - 1 more, as LoopScaler decides every interval from
// the threads' CPU time. The calling thread always runs the loop, so nothing ever waits on a thread that
// is out of it. Returns once io has stopped (or run out of work) and every other thread has ended.
class LoopThreads {
 public:
  LoopThreads(boost::asio::io_context& io, unsigned threads,
              std::chrono::milliseconds interval = std::chrono::milliseconds(100), LoopLimits limits = {})
      : io_(io), threads_(threads < 1 ? 1 : threads), interval_(interval), limits_(limits) {}

  void Run();
  // Threads in the loop now (1 .. threads).
  unsigned active() const { return active_.load(std::memory_order_relaxed); }

 private:
  boost::asio::io_context& io_;
  unsigned threads_;
  std::chrono::milliseconds interval_;
  LoopLimits limits_;
  std::atomic<unsigned> active_{1};
};

}  // namespace kiv
