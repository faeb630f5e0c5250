// A lock of one word for sections that last microseconds and are shared by a few threads.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace kiv {

// A contender first spins for a few microseconds and only then sleeps on the word: putting a thread to
// sleep and waking it costs two system calls and a context switch each way, more than the sections this
// guards (a table update and one log write, or a connection's outbox). The wait is bounded, so a holder
// that was preempted costs a contender at most kSpinNs of CPU before it sleeps.
class BriefMutex {
 public:
  static constexpr int64_t kSpinNs = 10'000;

  void lock() noexcept {
    uint32_t c = 0;
    if (state_.compare_exchange_strong(c, 1, std::memory_order_acquire)) return;
    if (Spin()) return;
    c = state_.load(std::memory_order_relaxed);
    if (c != 2) c = state_.exchange(2, std::memory_order_acquire);
    while (c != 0) {
      state_.wait(2, std::memory_order_relaxed);
      c = state_.exchange(2, std::memory_order_acquire);
    }
  }

  bool try_lock() noexcept {
    uint32_t c = 0;
    return state_.compare_exchange_strong(c, 1, std::memory_order_acquire);
  }

  void unlock() noexcept {
    if (state_.exchange(0, std::memory_order_release) == 2) state_.notify_one();
  }

 private:
  // True when the lock was taken while spinning.
  bool Spin() noexcept {
    using SteadyClock = std::chrono::steady_clock;
    const auto until = SteadyClock::now() + std::chrono::nanoseconds(kSpinNs);
    for (;;) {
      for (int i = 0; i < 16; ++i) {
        Pause();
        uint32_t c = state_.load(std::memory_order_relaxed);
        // A sleeper is already queued: join it rather than barge past it for ever.
        if (c == 2) return false;
        if (c == 0 && state_.compare_exchange_weak(c, 1, std::memory_order_acquire)) return true;
      }
      if (SteadyClock::now() >= until) return false;
    }
  }

  static void Pause() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
#endif
  }

  std::atomic<uint32_t> state_{0};  // 0 free, 1 held, 2 held with sleepers
};

}  // namespace kiv
