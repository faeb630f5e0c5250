// Re-dial pacing and the outage line rules, fed times and draws directly.
#include "common/base/outage.h"

#include <gtest/gtest.h>

#include <vector>

namespace kiv {
namespace {

using namespace std::chrono_literals;
using Event = OutageLog::Event;

TEST(Backoff, WaitsDoubleUpToTheCapWithinTheUpperHalfOfEachRange) {
  Backoff b(50ms, 1000ms);
  // Ceilings of the successive waits; a draw of 0 gives half of one, a draw close to 1 all of it.
  const std::vector<std::chrono::milliseconds> ceilings = {50ms, 100ms, 200ms, 400ms, 800ms, 1000ms, 1000ms};
  for (double unit : {0.0, 0.999999, 0.5}) {
    SCOPED_TRACE(unit);
    b.Reset();
    for (auto c : ceilings) {
      auto wait = b.Next(unit);
      EXPECT_GE(wait, c / 2);
      EXPECT_LE(wait, c);
      if (unit == 0.0) {
        EXPECT_EQ(wait, c / 2);
      }
    }
  }
  // Out-of-range draws stay within the range.
  b.Reset();
  EXPECT_EQ(b.Next(7.0), 50ms);
  EXPECT_EQ(b.Next(-1.0), 50ms);
  // A cap below the first wait is the first wait.
  Backoff flat(300ms, 100ms);
  EXPECT_EQ(flat.Next(0.0), 150ms);
  EXPECT_EQ(flat.Next(0.0), 150ms);
}

TEST(OutageLog, OneLineAtEachEndAndBoundedSummariesBetween) {
  OutageLog log(10s);
  const auto t0 = OutageLog::SteadyClock::time_point(100s);
  struct Step {
    const char* what;
    OutageLog::Line line;
    Event event;
    int64_t down_ms;
    uint64_t failures;
  };
  const std::vector<Step> steps = {
      {"counted while up", log.Counted(t0, 5), Event::kNone, 0, 0},
      {"answered while up", log.Answered(t0), Event::kNone, 0, 0},
      {"first failure", log.Failed(t0, 3), Event::kDown, 0, 3},
      {"more failures soon after", log.Failed(t0 + 1s, 2), Event::kNone, 0, 0},
      {"refused commands soon after", log.Counted(t0 + 9s, 10), Event::kNone, 0, 0},
      {"a period after the first line", log.Counted(t0 + 10s, 1), Event::kStillDown, 10000, 13},
      {"nothing failed in the next period", log.Counted(t0 + 20s, 0), Event::kNone, 0, 0},
      {"a failure after a quiet period", log.Failed(t0 + 21s, 4), Event::kStillDown, 21000, 4},
      {"answer", log.Answered(t0 + 25s), Event::kUp, 25000, 3 + 2 + 10 + 1 + 4},
      {"refused commands after it", log.Counted(t0 + 26s, 5), Event::kNone, 0, 0},
      {"next outage", log.Failed(t0 + 30s, 0), Event::kDown, 0, 0},
      {"its failures alone", log.Counted(t0 + 40s, 2), Event::kStillDown, 10000, 2},
      {"its end", log.Answered(t0 + 41s), Event::kUp, 11000, 2},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    EXPECT_EQ(s.line.event, s.event);
    if (s.event == Event::kNone) continue;
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(s.line.down_for).count(), s.down_ms);
    EXPECT_EQ(s.line.failures, s.failures);
  }
  EXPECT_FALSE(log.down());
}

}  // namespace
}  // namespace kiv
