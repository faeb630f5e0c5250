// The byte cache: lifetimes on the service clock, bounded size, and concurrent use.
#include "common/db/local.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "common/base/clock.h"

namespace kiv::db {
namespace {

using std::chrono::hours;
using std::chrono::seconds;

// Freezes the service clock at a fixed second, so entries age only when a test calls Advance. The
// clock is shared by the whole process, hence the reset after each test.
class ByteCacheTest : public ::testing::Test {
 protected:
  void SetUp() override { Clock::SetFixedUnix(1'700'000'000); }
  void TearDown() override { Clock::Reset(); }
};

TEST_F(ByteCacheTest, SetGetDelete) {
  ByteCache c = NewByteCache(hours(1));
  auto missing = c.Get("lock:g1:p1");
  EXPECT_FALSE(missing.Ok());
  EXPECT_EQ(missing.err.Text(), "Entry not found");

  // Set returns an error that tests false on success, so EXPECT_FALSE here means the write worked.
  EXPECT_FALSE(c.Set("lock:g1:p1", "1700000000"));
  // The length is given because the value starts with a zero byte: built from the bare literal,
  // the string would be empty.
  EXPECT_FALSE(c.Set("lock:g2:p1", std::string("\0bin\xff", 5)));
  EXPECT_EQ(c.Get("lock:g1:p1").value, "1700000000");
  EXPECT_EQ(c.Get("lock:g2:p1").value, std::string("\0bin\xff", 5));
  EXPECT_EQ(c.Len(), 2u);
  // Capacity is the bytes of keys and values held: two keys of 10, values of 10 and 5, together
  // 35.
  EXPECT_EQ(c.Capacity(), 10u + 10u + 10u + 5u);

  EXPECT_FALSE(c.Set("lock:g1:p1", "0"));
  EXPECT_EQ(c.Get("lock:g1:p1").value, "0");
  // Overwriting gives back the old value's 10 bytes and counts the new one's single byte: 26, with
  // the key counted once.
  EXPECT_EQ(c.Capacity(), 10u + 1u + 10u + 5u);

  EXPECT_FALSE(c.Delete("lock:g1:p1"));
  EXPECT_EQ(c.Delete("lock:g1:p1").Text(), "Entry not found");
  EXPECT_FALSE(c.Get("lock:g1:p1").Ok());
  EXPECT_EQ(c.Len(), 1u);

  // Copies of the handle share the cache.
  ByteCache copy = c;
  EXPECT_EQ(copy.Get("lock:g2:p1").value, std::string("\0bin\xff", 5));
  EXPECT_FALSE(copy.Reset());
  EXPECT_EQ(c.Len(), 0u);
  EXPECT_EQ(c.Capacity(), 0u);
  EXPECT_FALSE(c.Close());
}

TEST_F(ByteCacheTest, EntriesOutlivingTheirLifetimeReadAsNotFound) {
  ByteCache c = NewByteCache(hours(1));
  c.Set("a", "1");
  Clock::Advance(std::chrono::minutes(30));
  c.Set("b", "2");
  Clock::Advance(std::chrono::minutes(30));
  EXPECT_EQ(c.Get("a").value, "1") << "exactly one hour old is still within the lifetime";

  // One second past the hour for "a", while "b", written 30 minutes later, is only 30 minutes and
  // one second old.
  Clock::Advance(seconds(1));
  EXPECT_EQ(c.Get("a").err.Text(), "Entry not found");
  EXPECT_EQ(c.Delete("a").Text(), "Entry not found");
  EXPECT_EQ(c.Get("b").value, "2");
  EXPECT_EQ(c.Len(), 1u);

  // Rewriting an entry starts its lifetime again.
  c.Set("b", "3");
  // "b" is now 89 minutes past its first write but 59 past the second, so it survives only if
  // rewriting restarted its lifetime.
  Clock::Advance(std::chrono::minutes(59));
  EXPECT_EQ(c.Get("b").value, "3");
  Clock::Advance(std::chrono::minutes(2));
  EXPECT_FALSE(c.Get("b").Ok());
  EXPECT_EQ(c.Len(), 0u);
  EXPECT_EQ(c.Capacity(), 0u);
}

TEST_F(ByteCacheTest, ExpiredEntriesAreDroppedWithoutBeingRead) {
  ByteCache c = NewByteCache(seconds(10));
  for (int i = 0; i < 1000; ++i) c.Set("k" + std::to_string(i), std::string(100, 'x'));
  EXPECT_EQ(c.Len(), 1000u);
  Clock::Advance(seconds(11));
  // None of the old keys is read or deleted after they expire, so it takes more than lookups to
  // clear them out.
  c.Set("fresh", "y");
  EXPECT_EQ(c.Len(), 1u);
  // Five bytes of key and one of value: the expired entries no longer count.
  EXPECT_EQ(c.Capacity(), 6u);
}

TEST_F(ByteCacheTest, FullCacheMakesRoomByDroppingTheOldest) {
  ByteCacheOptions o;
  o.expire = hours(1);
  // With a single shard the limit covers the whole cache, and the order of writing alone decides
  // which entries go.
  o.shards = 1;
  o.max_entries = 100;
  ByteCache c = NewByteCache(o);
  for (int i = 0; i < 250; ++i) {
    c.Set("k" + std::to_string(i), "v");
    // Gives each entry its own age. The loop covers only 250 ms, far below the hour, so entries
    // leave for lack of room and not by expiring.
    Clock::Advance(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(c.Len(), 100u);
  // Of 250 writes the last 100 stay, k150 to k249, so k149 is the newest one dropped.
  EXPECT_FALSE(c.Get("k149").Ok());
  EXPECT_TRUE(c.Get("k150").Ok());
  EXPECT_TRUE(c.Get("k249").Ok());

  // Rewriting one key many times is one entry and does not push others out.
  for (int i = 0; i < 10000; ++i) c.Set("k200", std::to_string(i));
  EXPECT_EQ(c.Len(), 100u);
  EXPECT_TRUE(c.Get("k150").Ok());
  EXPECT_EQ(c.Get("k200").value, "9999");
}

TEST_F(ByteCacheTest, ConcurrentUse) {
  ByteCache c = NewByteCache(hours(1));
  constexpr int kThreads = 4;
  constexpr int kKeys = 200;
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 50; ++round) {
        for (int k = 0; k < kKeys; ++k) {
          std::string key = "lock:" + std::to_string(k);
          // The thread number shifts which keys are deleted, so every key is deleted by some
          // threads and written by others: key 0 by threads 0 and 3, and by 1 and 2.
          if ((k + t) % 3 == 0) {
            (void)c.Delete(key);
          } else {
            c.Set(key, std::to_string(k));
          }
          auto r = c.Get(key);
          // All writers store the same value under a key, so a hit must match it. A miss is fine:
          // another thread may have just deleted the key.
          if (r.Ok() && r.value != std::to_string(k)) bad.fetch_add(1);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
  size_t len = c.Len();
  EXPECT_LE(len, size_t(kKeys));
  // Adds up the surviving entries through Get and compares the sum with the cache's own count,
  // which would have drifted if racing writes and deletes had been counted wrongly.
  size_t bytes = 0;
  for (int k = 0; k < kKeys; ++k) {
    std::string key = "lock:" + std::to_string(k);
    if (auto r = c.Get(key); r.Ok()) bytes += key.size() + r.value.size();
  }
  EXPECT_EQ(c.Capacity(), bytes);
}

}  // namespace
}  // namespace kiv::db
