// The byte cache: shards of hash maps, each with its own mutex and a write-order queue that lets expired
// and surplus entries be dropped from the oldest end without scanning.
#include "common/db/local.h"

#include <algorithm>
#include <deque>
#include <functional>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "common/base/clock.h"

namespace kiv::db {
namespace {

// is_transparent, together with std::equal_to<>, lets the map be searched by string_view without
// building a std::string for each lookup.
struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

struct Entry {
  std::string value;
  Clock::time_point written;
  uint64_t seq = 0;  // identifies the write; a queue slot whose seq differs is stale
};

// Smallest power of two not below n: 5 gives 8, and 0 or 1 gives 1. ShardOf needs such a count for
// its mask.
size_t RoundUpPow2(size_t n) {
  size_t p = 1;
  while (p < n) p <<= 1;
  return p;
}

}  // namespace

class LocalCache {
 public:
  explicit LocalCache(const ByteCacheOptions& opts)
      : expire_(opts.expire), shards_(RoundUpPow2(std::max<size_t>(opts.shards, 1))) {
    size_t n = shards_.size();
    // Rounds up: 1001 entries over 8 shards give 126 each, 1008 in total. The limit holds per
    // shard, so a full shard evicts even while others have room.
    per_shard_max_ = std::max<size_t>(1, (std::max<size_t>(opts.max_entries, 1) + n - 1) / n);
  }

  Result<std::string> Get(std::string_view key) {
    Result<std::string> out;
    Shard& s = ShardOf(key);
    std::lock_guard lock(s.mu);
    auto it = s.map.find(key);
    if (it == s.map.end()) {
      out.err = Error(std::string(kEntryNotFound));
      return out;
    }
    if (Expired(it->second, Clock::Now())) {
      // Only the map entry goes; its queue slot stays behind as stale and is skipped or compacted
      // later. Reads never touch written, so they do not prolong an entry's life.
      s.Erase(it);
      out.err = Error(std::string(kEntryNotFound));
      return out;
    }
    out.value = it->second.value;
    return out;
  }

  void Set(std::string_view key, std::string_view value) {
    Shard& s = ShardOf(key);
    Clock::time_point now = Clock::Now();
    std::lock_guard lock(s.mu);
    // Expired entries leave first, so that the size limit below does not evict on their account.
    DropExpired(s, now);
    uint64_t seq = ++s.next_seq;
    auto it = s.map.find(key);
    if (it != s.map.end()) {
      // The key is already counted and stays, so only the value's size is exchanged.
      s.bytes -= it->second.value.size();
      s.bytes += value.size();
      it->second.value.assign(value);
      it->second.written = now;
      it->second.seq = seq;
    } else {
      s.map.emplace(std::string(key), Entry{std::string(value), now, seq});
      s.bytes += key.size() + value.size();
    }
    // The slot must be queued before the eviction loop, since DropOldest finds entries only
    // through the queue. A rewritten key gets a new slot at the back and counts as young again;
    // its old slot no longer matches seq.
    s.order.emplace_back(std::string(key), seq);
    while (s.map.size() > per_shard_max_) s.DropOldest();
    // Rewrites of the same keys leave stale queue slots behind; keep the queue within twice the map.
    if (s.order.size() > 2 * s.map.size() + 16) s.Compact();
  }

  Error Delete(std::string_view key) {
    Shard& s = ShardOf(key);
    std::lock_guard lock(s.mu);
    auto it = s.map.find(key);
    if (it == s.map.end()) return Error(std::string(kEntryNotFound));
    // Tested before the erase invalidates the iterator. An expired entry is removed but reported
    // as not found, just as Get does.
    bool expired = Expired(it->second, Clock::Now());
    s.Erase(it);
    if (expired) return Error(std::string(kEntryNotFound));
    return {};
  }

  // Shards are locked one after another, so with concurrent writers the sum is not a snapshot of a
  // single moment.
  size_t Len() {
    Clock::time_point now = Clock::Now();
    size_t n = 0;
    for (Shard& s : shards_) {
      std::lock_guard lock(s.mu);
      DropExpired(s, now);
      n += s.map.size();
    }
    return n;
  }

  // Sums the bytes of keys and values held, not a limit. Unlike Len it drops nothing, so expired
  // entries count until something removes them.
  size_t Capacity() {
    size_t n = 0;
    for (Shard& s : shards_) {
      std::lock_guard lock(s.mu);
      n += s.bytes;
    }
    return n;
  }

  void Reset() {
    for (Shard& s : shards_) {
      std::lock_guard lock(s.mu);
      s.map.clear();
      s.order.clear();
      s.bytes = 0;
    }
  }

 private:
  // Each map entry has exactly one queue slot carrying its current seq; all other slots are stale.
  // The methods here do not lock, so the caller must hold mu.
  struct Shard {
    std::mutex mu;  // guards everything below
    std::unordered_map<std::string, Entry, StringHash, std::equal_to<>> map;
    std::deque<std::pair<std::string, uint64_t>> order;  // (key, seq) in write order
    uint64_t next_seq = 0;
    size_t bytes = 0;

    void Erase(std::unordered_map<std::string, Entry, StringHash, std::equal_to<>>::iterator it) {
      // Has to precede the erase, which destroys the key and value being measured.
      bytes -= it->first.size() + it->second.value.size();
      map.erase(it);
    }
    // Drops the entry written longest ago.
    void DropOldest() {
      while (!order.empty()) {
        // The slot is moved into locals because pop_front destroys it before the key is looked up.
        auto [key, seq] = std::move(order.front());
        order.pop_front();
        auto it = map.find(key);
        // If a key was written as seq 1 and again as seq 3, its slot with 1 fails this test and is
        // discarded, and the entry survives until the slot with 3 comes up.
        if (it != map.end() && it->second.seq == seq) {
          Erase(it);
          return;
        }
      }
    }
    // Rebuilds the queue with one slot per entry; sorting by seq restores the write order. A
    // single key rewritten repeatedly triggers this at 19 slots, as 2 * 1 + 16 is 18, and leaves
    // one. The key pointers stay valid because the map is not modified meanwhile.
    void Compact() {
      std::vector<std::pair<uint64_t, const std::string*>> live;
      live.reserve(map.size());
      for (const auto& [k, e] : map) live.emplace_back(e.seq, &k);
      std::sort(live.begin(), live.end());
      std::deque<std::pair<std::string, uint64_t>> fresh;
      for (const auto& [seq, k] : live) fresh.emplace_back(*k, seq);
      order.swap(fresh);
    }
  };

  bool Expired(const Entry& e, Clock::time_point now) const {
    // An expire of zero or less turns expiry off. An entry exactly expire_ old is still live.
    return expire_.count() > 0 && now - e.written > expire_;
  }

  // Drops expired entries from the oldest end of the write order; stops at the first live one.
  void DropExpired(Shard& s, Clock::time_point now) {
    while (!s.order.empty()) {
      const auto& [key, seq] = s.order.front();
      auto it = s.map.find(key);
      if (it == s.map.end() || it->second.seq != seq) {
        s.order.pop_front();
        continue;
      }
      if (!Expired(it->second, now)) return;
      s.Erase(it);
      s.order.pop_front();
    }
  }

  Shard& ShardOf(std::string_view key) { return shards_[StringHash{}(key) & (shards_.size() - 1)]; }

  const std::chrono::seconds expire_;
  // Shard holds a mutex and cannot be moved, so the vector gets its final size in the constructor
  // and must not grow.
  std::vector<Shard> shards_;
  size_t per_shard_max_;
};

Result<std::string> ByteCache::Get(std::string_view key) const { return cache_->Get(key); }

Error ByteCache::Set(std::string_view key, std::string_view value) const {
  cache_->Set(key, value);
  return {};
}

Error ByteCache::Delete(std::string_view key) const { return cache_->Delete(key); }

size_t ByteCache::Len() const { return cache_->Len(); }

size_t ByteCache::Capacity() const { return cache_->Capacity(); }

Error ByteCache::Reset() const {
  cache_->Reset();
  return {};
}

// Does the same as Reset: the cache is emptied but still accepts writes afterwards.
Error ByteCache::Close() const {
  cache_->Reset();
  return {};
}

ByteCache NewByteCache(std::chrono::seconds expire) {
  ByteCacheOptions opts;
  opts.expire = expire;
  return NewByteCache(opts);
}

ByteCache NewByteCache(const ByteCacheOptions& opts) { return ByteCache(std::make_shared<LocalCache>(opts)); }

}  // namespace kiv::db
