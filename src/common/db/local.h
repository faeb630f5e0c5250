// In-memory byte cache with one lifetime for every entry. Safe for concurrent use: keys are spread over
// shards, each under its own mutex. Expired entries read as not found and are dropped lazily; a hard
// entry limit per shard bounds growth.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "common/base/error.h"

namespace kiv::db {

class LocalCache;

// Text of the not-found error of Get and Delete.
inline constexpr std::string_view kEntryNotFound = "Entry not found";

struct ByteCacheOptions {
  std::chrono::seconds expire{0};  // entry lifetime; 0 or below: entries never expire
  size_t shards = 64;              // rounded up to a power of two
  size_t max_entries = 1 << 20;    // across all shards; the oldest entry of a full shard makes room
};

// A handle on one cache; copies share it.
class ByteCache {
 public:
  explicit ByteCache(std::shared_ptr<LocalCache> cache) : cache_(std::move(cache)) {}

  // The bytes stored under key, or kEntryNotFound (also once the entry outlived its lifetime).
  Result<std::string> Get(std::string_view key) const;
  // Stores (or replaces) key; the lifetime counts from now.
  Error Set(std::string_view key, std::string_view value) const;
  // kEntryNotFound when there was no live entry.
  Error Delete(std::string_view key) const;
  // Entries held, after dropping those found expired.
  size_t Len() const;
  // Bytes held by keys and values.
  size_t Capacity() const;
  // Drops every entry.
  Error Reset() const;
  // Nothing runs in the background, so this only drops the entries; the cache stays usable.
  Error Close() const;

 private:
  std::shared_ptr<LocalCache> cache_;
};

// A cache with lifetime expire and the default settings otherwise.
ByteCache NewByteCache(std::chrono::seconds expire);
ByteCache NewByteCache(const ByteCacheOptions& opts);

}  // namespace kiv::db
