// Counters, gauges and histograms cheap enough to sit on every report's path (one relaxed atomic add
// each), and the Prometheus text format (0.0.4) that an admin endpoint renders them in. Nothing here
// registers itself: each part of the service keeps its own figures and writes them when asked, so a test
// builds only the figures it checks.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::metrics {

class Counter {
 public:
  void Inc(uint64_t n = 1) { v_.fetch_add(n, std::memory_order_relaxed); }
  uint64_t Value() const { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> v_{0};
};

class Gauge {
 public:
  void Set(int64_t v) { v_.store(v, std::memory_order_relaxed); }
  void Add(int64_t d) { v_.fetch_add(d, std::memory_order_relaxed); }
  int64_t Value() const { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> v_{0};
};

// Observations in seconds, counted in fixed buckets (upper bounds, ascending).
class Histogram {
 public:
  explicit Histogram(std::initializer_list<double> bounds);
  void Observe(double seconds);

  struct Snapshot {
    std::vector<double> bounds;
    std::vector<uint64_t> cumulative;  // one per bound, then +Inf (== count)
    double sum = 0;
  };
  // Taken without a lock: counts read a moment apart may disagree by the observations made meanwhile,
  // so the cumulative counts are made non-decreasing here and count is the +Inf bucket.
  Snapshot Take() const;

 private:
  std::vector<double> bounds_;
  std::unique_ptr<std::atomic<uint64_t>[]> buckets_;  // bounds_.size() + 1, the last for +Inf
  std::atomic<double> sum_{0};
};

// Builds a scrape's text. Names and label values come from the code, so they are written as given; a
// label value is escaped all the same, so that a later caller cannot break the format.
class Exposition {
 public:
  // Starts a metric family: its HELP and TYPE lines. type: counter, gauge or histogram.
  void Family(std::string_view name, std::string_view type, std::string_view help);
  // One sample. labels: empty, or pairs written as name="value" in the order given.
  void Sample(std::string_view name, double value,
              std::initializer_list<std::pair<std::string_view, std::string_view>> labels = {});
  void Sample(std::string_view name, uint64_t value,
              std::initializer_list<std::pair<std::string_view, std::string_view>> labels = {});
  void Sample(std::string_view name, int64_t value,
              std::initializer_list<std::pair<std::string_view, std::string_view>> labels = {});
  // The _bucket, _sum and _count samples of a histogram (its family must be started).
  void HistogramSamples(std::string_view name, const Histogram& h);

  const std::string& text() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void Head(std::string_view name,
            std::initializer_list<std::pair<std::string_view, std::string_view>> labels);
  std::string out_;
};

// The standard process_* figures of this process, read from /proc: CPU seconds, resident and virtual
// memory, open and most descriptors, start time.
void WriteProcessMetrics(Exposition& out);

}  // namespace kiv::metrics
