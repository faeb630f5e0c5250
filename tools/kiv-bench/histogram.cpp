/*
 * Counts 64-bit values in a fixed set of buckets, one per value below 128 and at most 1/64 of the
 * value wide above, so memory stays constant however much is recorded. Recording and merging keep
 * the bucket counts and the total count in step, and percentiles are found by walking the buckets
 * up to a rank. AppendTo and ReadFrom turn a histogram into raw host-order bytes and back, so both
 * must handle the same fields in the same order.
 */
#include "histogram.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

namespace kiv::bench {
namespace {

constexpr uint64_t kLinear = 128;  // values below this have a bucket each
constexpr int kSubBits = 6;        // 64 buckets per power of two above that
constexpr int kFirstOctave = 7;    // log2(kLinear)
constexpr size_t kBuckets = kLinear + (64 - kFirstOctave) * (size_t{1} << kSubBits);

template <class T>
void Put(std::string& out, T v) {
  out.append(reinterpret_cast<const char*>(&v), sizeof v);
}

template <class T>
bool Take(std::string_view& in, T& v) {
  if (in.size() < sizeof v) return false;
  std::memcpy(&v, in.data(), sizeof v);
  in.remove_prefix(sizeof v);
  return true;
}

}  // namespace

Histogram::Histogram() : counts_(kBuckets, 0) {}

size_t Histogram::BucketCount() { return kBuckets; }

// Above the linear range the top seven bits pick the bucket: 1000 has octave 9 and shift 3, so sub
// is 125 - 64 = 61 and the bucket is 128 + 2 * 64 + 61 = 317.
size_t Histogram::BucketOf(uint64_t value) {
  if (value < kLinear) return size_t(value);
  int octave = 63 - std::countl_zero(value);
  int shift = octave - kSubBits;
  uint64_t sub = (value >> shift) - (uint64_t{1} << kSubBits);
  return kLinear + size_t(octave - kFirstOctave) * (size_t{1} << kSubBits) + size_t(sub);
}

uint64_t Histogram::BucketLow(size_t bucket) {
  if (bucket < kLinear) return bucket;
  size_t k = bucket - kLinear;
  int octave = kFirstOctave + int(k >> kSubBits);
  uint64_t sub = k & ((size_t{1} << kSubBits) - 1);
  return (sub + (uint64_t{1} << kSubBits)) << (octave - kSubBits);
}

// Inclusive upper end: bucket 317 covers 1000 to 1007. Adding width - 1 keeps the last bucket from
// overflowing, as it ends at the largest uint64_t.
uint64_t Histogram::BucketHigh(size_t bucket) {
  if (bucket < kLinear) return bucket;
  size_t k = bucket - kLinear;
  int octave = kFirstOctave + int(k >> kSubBits);
  return BucketLow(bucket) + ((uint64_t{1} << (octave - kSubBits)) - 1);
}

void Histogram::Record(uint64_t value) {
  ++counts_[BucketOf(value)];
  ++count_;
  min_ = std::min(min_, value);
  max_ = std::max(max_, value);
  sum_ += value;
}

void Histogram::Merge(const Histogram& other) {
  for (size_t i = 0; i < kBuckets; ++i) counts_[i] += other.counts_[i];
  count_ += other.count_;
  min_ = std::min(min_, other.min_);
  max_ = std::max(max_, other.max_);
  sum_ += other.sum_;
}

uint64_t Histogram::Percentile(double p) const {
  if (count_ == 0) return 0;
  p = std::clamp(p, 0.0, 100.0);
  auto rank = uint64_t(std::ceil(p / 100.0 * double(count_)));
  // Rank is 1-based; without the lower bound, p = 0 would stop at bucket 0 even if empty.
  rank = std::clamp<uint64_t>(rank, 1, count_);
  uint64_t seen = 0;
  for (size_t i = 0; i < kBuckets; ++i) {
    seen += counts_[i];
    // The bucket's end can lie above every recorded value, hence the cap at max_.
    if (seen >= rank) return std::min(BucketHigh(i), max_);
  }
  return max_;
}

void Histogram::AppendTo(std::string& out) const {
  Put(out, count_);
  Put(out, min_);
  Put(out, max_);
  Put(out, sum_);
  uint32_t used = uint32_t(std::count_if(counts_.begin(), counts_.end(), [](uint64_t c) { return c != 0; }));
  Put(out, used);
  for (size_t i = 0; i < kBuckets; ++i) {
    if (counts_[i] == 0) continue;
    Put(out, uint32_t(i));
    Put(out, counts_[i]);
  }
}

// Parses into a local histogram, so a failure leaves this one unchanged, though in may already be
// partly consumed.
bool Histogram::ReadFrom(std::string_view& in) {
  Histogram h;
  uint32_t used = 0;
  if (!Take(in, h.count_) || !Take(in, h.min_) || !Take(in, h.max_) || !Take(in, h.sum_) || !Take(in, used)) {
    return false;
  }
  uint64_t total = 0;
  for (uint32_t n = 0; n < used; ++n) {
    uint32_t index = 0;
    uint64_t c = 0;
    if (!Take(in, index) || !Take(in, c) || index >= kBuckets) return false;
    h.counts_[index] = c;
    total += c;
  }
  if (total != h.count_) return false;
  *this = std::move(h);
  return true;
}

}  // namespace kiv::bench
