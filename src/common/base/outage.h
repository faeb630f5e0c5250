// Re-dial pacing and outage bookkeeping for a dependency reached over the network (Redis, Nacos): how
// long to wait before the next attempt, and which failures deserve a log line. Both are pure: callers
// pass the time and a random draw, and write the lines themselves.
#pragma once

#include <chrono>
#include <cstdint>

namespace kiv {

// Exponential back-off with jitter. The n-th wait after a reset is drawn from [d/2, d], where d is
// `first` doubled n-1 times and capped at `max`. Drawing below the ceiling keeps many instances that lost
// the same server from dialing it in step, and never waits longer than the cap.
class Backoff {
 public:
  using Duration = std::chrono::steady_clock::duration;

  Backoff(Duration first, Duration max) : first_(first), max_(max < first ? first : max), ceiling_(first) {}

  // The next wait; unit, in [0, 1), places it within the jitter range.
  Duration Next(double unit);
  // After a success: the next wait is drawn from the first range again.
  void Reset() { ceiling_ = first_; }
  // The ceiling the next wait is drawn under.
  Duration ceiling() const { return ceiling_; }

 private:
  Duration first_;
  Duration max_;
  Duration ceiling_;
};

// One dependency's reachability as the log tells it: one line when it stops answering, one when it
// answers again, and while it stays away at most one summary per period with the failures counted since
// the previous line. Never a line per failure.
class OutageLog {
 public:
  using SteadyClock = std::chrono::steady_clock;

  enum class Event { kNone, kDown, kStillDown, kUp };
  struct Line {
    Event event = Event::kNone;
    SteadyClock::duration down_for{};  // kStillDown, kUp: since the failure that began the outage
    uint64_t failures = 0;             // kDown: with that failure; kStillDown: since the previous line;
                                       // kUp: over the whole outage
  };

  explicit OutageLog(SteadyClock::duration summary_period = std::chrono::seconds(10))
      : period_(summary_period) {}

  // An attempt that shows the dependency is not answering (a refused dial, a rejected handshake), and the
  // failures that came with it (commands failed by it; may be 0). The first one begins an outage.
  Line Failed(SteadyClock::time_point now, uint64_t failures);
  // Failures that say nothing new about the dependency (commands refused while it is known to be away):
  // counted during an outage, ignored otherwise.
  Line Counted(SteadyClock::time_point now, uint64_t failures);
  // The dependency answered; ends an outage.
  Line Answered(SteadyClock::time_point now);

  bool down() const { return down_; }
  SteadyClock::time_point down_since() const { return since_; }

 private:
  Line Summary(SteadyClock::time_point now);

  SteadyClock::duration period_;
  bool down_ = false;
  SteadyClock::time_point since_{};
  SteadyClock::time_point last_line_{};
  uint64_t since_line_ = 0;  // failures not yet in a line
  uint64_t total_ = 0;       // failures of this outage
};

}  // namespace kiv
