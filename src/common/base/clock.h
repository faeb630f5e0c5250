// The service clock: every expiry rule (records, lock periods, log sampling, read and write deadlines,
// Redis command deadlines) asks it for the time, so tests can set or step the time instead of sleeping.
// Wall time (Clock) and monotonic time (SteadyClock) are stepped separately: a wall clock may be set to any
// moment, a monotonic one only ever moves forward.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace kiv {

// Monotonic time: the system's steady clock, unless a test has frozen or advanced it. Its time_point is the
// steady clock's own, so values mix freely with code that reads std::chrono::steady_clock; asio timers on
// it (SteadyTimer, common/base/steady_timer.h) expire by this time.
struct SteadyClock {
  using duration = std::chrono::steady_clock::duration;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::steady_clock::time_point;
  static constexpr bool is_steady = true;

  static time_point now() noexcept {
    auto frozen = frozen_ns_.load(std::memory_order_relaxed);
    if (frozen != kUnset) return time_point(std::chrono::nanoseconds(frozen));
    return std::chrono::steady_clock::now() +
           std::chrono::nanoseconds(offset_ns_.load(std::memory_order_relaxed));
  }
  // Nanoseconds since the clock's epoch, the unit of the gateway's deadlines.
  static int64_t NowNs() noexcept {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(now().time_since_epoch()).count();
  }

  // Test controls. Freeze stops the clock where it is; Advance moves it forward, frozen or running (a timer
  // waiting on a moved clock notices at its next look at the time: see test::StepSteady). Thaw lets it run
  // again from where it stands, so it never goes back.
  static void Freeze() {
    if (frozen_ns_.load() == kUnset) frozen_ns_.store(NowNs());
  }
  static void Advance(std::chrono::nanoseconds d) {
    if (d.count() <= 0) return;
    if (frozen_ns_.load() != kUnset) {
      frozen_ns_.fetch_add(d.count());
    } else {
      offset_ns_.fetch_add(d.count());
    }
  }
  static void Thaw() {
    auto frozen = frozen_ns_.load();
    if (frozen == kUnset) return;
    auto real = std::chrono::duration_cast<std::chrono::nanoseconds>(
                    std::chrono::steady_clock::now().time_since_epoch())
                    .count();
    offset_ns_.store(frozen > real ? frozen - real : 0);
    frozen_ns_.store(kUnset);
  }

 private:
  static constexpr int64_t kUnset = INT64_MIN;
  static inline std::atomic<int64_t> frozen_ns_{kUnset};
  static inline std::atomic<int64_t> offset_ns_{0};
};

class Clock {
 public:
  using time_point = std::chrono::system_clock::time_point;

  // Wall-clock time; fixed time when a test has set one.
  static time_point Now() {
    auto fixed = fixed_ns_.load(std::memory_order_relaxed);
    if (fixed != kUnset)
      return time_point(std::chrono::duration_cast<time_point::duration>(std::chrono::nanoseconds(fixed)));
    return std::chrono::system_clock::now() +
           std::chrono::nanoseconds(offset_ns_.load(std::memory_order_relaxed));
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
  // Back to the system's wall time; the monotonic clock runs again from where it stands.
  static void Reset() {
    fixed_ns_.store(kUnset);
    offset_ns_.store(0);
    SteadyClock::Thaw();
  }

 private:
  static constexpr int64_t kUnset = INT64_MIN;
  static inline std::atomic<int64_t> fixed_ns_{kUnset};
  static inline std::atomic<int64_t> offset_ns_{0};
};

}  // namespace kiv
