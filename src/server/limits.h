// Limits on who may connect, checked right after the accept and before a byte of the request is read: at
// most so many open connections per source address, and a rate of new connections for the whole listener.
// Both are off unless set (KIV_MAX_CONNS_PER_SOURCE, KIV_ACCEPT_RATE).
#pragma once

#include <boost/asio/ip/address.hpp>

#include <array>
#include <atomic>
#include <cstdint>
#include <unordered_map>

#include "common/base/guarded.h"

namespace kiv::server {

// Lets one caller through per second, for log entries that outside input can cause at any rate. Any
// thread may ask; of several asking in the same second, exactly one gets true.
class OncePerSecond {
 public:
  bool Allow(int64_t now_unix) {
    int64_t last = last_.load(std::memory_order_relaxed);
    return now_unix != last && last_.compare_exchange_strong(last, now_unix);
  }

 private:
  std::atomic<int64_t> last_{0};  // Unix second of the last caller let through
};

// New connections per second with a burst of one second's worth (at least one). Pure: fed the time.
class TokenBucket {
 public:
  // rate 0: no limit.
  explicit TokenBucket(double rate) : rate_(rate), burst_(rate < 1 ? 1 : rate), tokens_(burst_) {}
  // Takes a token if one is there at now_ns (monotonic); false when the bucket is empty.
  bool Take(int64_t now_ns);

 private:
  double rate_;
  double burst_;
  double tokens_;
  int64_t last_ns_ = -1;
};

// Open connections per source address, keyed by the connection's descriptor so that a connection's end
// needs nothing but its descriptor. IPv4 sources count as their IPv4-mapped IPv6 form, as a dual-stack
// listener sees them.
class SourceCounter {
 public:
  // max 0: no limit (nothing is counted).
  explicit SourceCounter(uint32_t max) : max_(max) {}
  // Counts the connection on fd against its source; false, and nothing counted, when the source already
  // has its most.
  bool Acquire(int64_t fd, const boost::asio::ip::address& source);
  // Ends the count of fd's connection, if it was counted. Call before the descriptor is closed: a new
  // connection may get the same number at once.
  void Release(int64_t fd);
  // Open connections counted for source.
  uint32_t Count(const boost::asio::ip::address& source);

 private:
  using Key = std::array<unsigned char, 16>;
  struct KeyHash {
    size_t operator()(const Key& k) const noexcept;
  };
  struct State {
    std::unordered_map<Key, uint32_t, KeyHash> open;  // source -> open connections (absent: none)
    std::unordered_map<int64_t, Key> source_of;       // counted descriptor -> its source
  };
  static Key KeyOf(const boost::asio::ip::address& a);

  const uint32_t max_;
  Guarded<State> state_;
};

}  // namespace kiv::server
