// The service clock: every expiry rule (records, read deadlines, lock periods, log sampling) asks it for
// the time, so tests can set the time instead of sleeping.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace kiv {

class Clock {
 public:
  using time_point = std::chrono::system_clock::time_point;

  // Wall-clock time; fixed time when a test has set one.
  static time_point Now() {
    auto fixed = fixed_ns_.load(std::memory_order_relaxed);
    if (fixed != kUnset) return time_point(std::chrono::duration_cast<time_point::duration>(std::chrono::nanoseconds(fixed)));
    return std::chrono::system_clock::now() + std::chrono::nanoseconds(offset_ns_.load(std::memory_order_relaxed));
  }
  // Unix seconds, truncated.
  static int64_t NowUnix() {
    return std::chrono::duration_cast<std::chrono::seconds>(Now().time_since_epoch()).count();
  }

  // Test controls. SetFixed freezes the clock; Advance moves a frozen clock, or shifts a running one.
  static void SetFixed(time_point t) {
    fixed_ns_.store(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
  }
  static void SetFixedUnix(int64_t seconds) { SetFixed(time_point(std::chrono::seconds(seconds))); }
  static void Advance(std::chrono::nanoseconds d) {
    if (fixed_ns_.load() != kUnset) {
      fixed_ns_.fetch_add(d.count());
    } else {
      offset_ns_.fetch_add(d.count());
    }
  }
  static void Reset() {
    fixed_ns_.store(kUnset);
    offset_ns_.store(0);
  }

 private:
  static constexpr int64_t kUnset = INT64_MIN;
  static inline std::atomic<int64_t> fixed_ns_{kUnset};
  static inline std::atomic<int64_t> offset_ns_{0};
};

}  // namespace kiv
