// A log-linear latency histogram in the manner of HdrHistogram: exact below 128, then 64 buckets per
// power of two (under 1.6% relative error), so merging the histograms of several processes is a sum.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::bench {

class Histogram {
 public:
  Histogram();

  void Record(uint64_t value);
  void Merge(const Histogram& other);

  uint64_t Count() const { return count_; }
  uint64_t Min() const { return count_ ? min_ : 0; }
  uint64_t Max() const { return max_; }
  double Mean() const { return count_ ? double(sum_) / double(count_) : 0.0; }
  // The smallest value v such that at least p percent of the recorded values are <= v, up to the
  // bucket's precision (the bucket's highest value, never above Max()). 0 when nothing was recorded.
  uint64_t Percentile(double p) const;

  // Compact binary form for handing a histogram from a worker process to the coordinator.
  void AppendTo(std::string& out) const;
  // Reads what AppendTo wrote from the front of in and advances it; false when in is malformed.
  bool ReadFrom(std::string_view& in);

  // Bucket geometry, exposed for tests: the bucket of a value and the value range a bucket covers.
  static size_t BucketOf(uint64_t value);
  static uint64_t BucketLow(size_t bucket);
  static uint64_t BucketHigh(size_t bucket);
  static size_t BucketCount();

 private:
  std::vector<uint64_t> counts_;
  uint64_t count_ = 0;
  uint64_t min_ = UINT64_MAX;
  uint64_t max_ = 0;
  uint64_t sum_ = 0;
};

}  // namespace kiv::bench
