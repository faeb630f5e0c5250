// Back-off draws and the outage line rules.
#include "common/base/outage.h"

#include <algorithm>

namespace kiv {

Backoff::Duration Backoff::Next(double unit) {
  unit = std::clamp(unit, 0.0, 1.0);
  Duration ceiling = ceiling_;
  Duration half = ceiling / 2;
  Duration wait = half + std::chrono::duration_cast<Duration>((ceiling - half) * unit);
  // Comparing with half the cap before doubling avoids overflow; first 1 s and max 5 s give
  // ceilings 1, 2, 4, 5, 5.
  ceiling_ = ceiling >= max_ / 2 ? max_ : ceiling * 2;
  return wait;
}

OutageLog::Line OutageLog::Failed(SteadyClock::time_point now, uint64_t failures) {
  if (!down_) {
    down_ = true;
    since_ = now;
    last_line_ = now;
    // The kDown line already reports these failures, so the next summary must not repeat them;
    // total_ keeps them for kUp.
    since_line_ = 0;
    total_ = failures;
    return Line{Event::kDown, {}, failures};
  }
  since_line_ += failures;
  total_ += failures;
  return Summary(now);
}

OutageLog::Line OutageLog::Counted(SteadyClock::time_point now, uint64_t failures) {
  if (!down_) return {};
  since_line_ += failures;
  total_ += failures;
  return Summary(now);
}

OutageLog::Line OutageLog::Answered(SteadyClock::time_point now) {
  if (!down_) return {};
  down_ = false;
  return Line{Event::kUp, now - since_, total_};
}

OutageLog::Line OutageLog::Summary(SteadyClock::time_point now) {
  // No timer runs here: a count held back by the period waits for a later Failed or Counted call,
  // or appears only in the kUp total.
  if (since_line_ == 0 || now - last_line_ < period_) return {};
  Line line{Event::kStillDown, now - since_, since_line_};
  last_line_ = now;
  since_line_ = 0;
  return line;
}

}  // namespace kiv
