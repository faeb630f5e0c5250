#include "server/limits.h"

#include <gtest/gtest.h>

namespace kiv::server {
namespace {

constexpr int64_t kMs = 1000000;

TEST(TokenBucket, AllowsABurstOfOneSecondThenTheRate) {
  TokenBucket bucket(10);
  int taken = 0;
  for (int i = 0; i < 15; ++i) taken += bucket.Take(0);
  EXPECT_EQ(taken, 10);  // the burst
  EXPECT_FALSE(bucket.Take(50 * kMs));
  EXPECT_TRUE(bucket.Take(100 * kMs));  // one token every 100 ms
  EXPECT_FALSE(bucket.Take(150 * kMs));
  // A long pause refills to the burst, never beyond it.
  taken = 0;
  for (int i = 0; i < 15; ++i) taken += bucket.Take(60000 * kMs);
  EXPECT_EQ(taken, 10);
  // A clock read that goes back a little takes nothing away.
  EXPECT_FALSE(bucket.Take(59000 * kMs));
}

TEST(TokenBucket, RatesBelowOneStillLetOneThrough) {
  TokenBucket slow(0.5);
  EXPECT_TRUE(slow.Take(0));
  EXPECT_FALSE(slow.Take(1000 * kMs));
  EXPECT_TRUE(slow.Take(2000 * kMs));
  TokenBucket off(0);
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(off.Take(0));
}

TEST(SourceCounter, CountsOpenConnectionsPerSourceUntilReleased) {
  const auto a = boost::asio::ip::make_address("192.0.2.1");
  const auto a_mapped = boost::asio::ip::make_address("::ffff:192.0.2.1");
  const auto b = boost::asio::ip::make_address("2001:db8::1");
  SourceCounter c(2);
  EXPECT_TRUE(c.Acquire(10, a));
  EXPECT_TRUE(c.Acquire(11, a_mapped));  // the same source as a dual-stack listener sees it
  EXPECT_FALSE(c.Acquire(12, a));
  EXPECT_TRUE(c.Acquire(13, b));
  EXPECT_EQ(c.Count(a), 2u);
  c.Release(12);  // never counted: nothing changes
  EXPECT_EQ(c.Count(a), 2u);
  c.Release(10);
  c.Release(10);  // twice is once
  EXPECT_EQ(c.Count(a), 1u);
  EXPECT_TRUE(c.Acquire(10, a));
  EXPECT_EQ(c.Count(b), 1u);

  SourceCounter unlimited(0);
  for (int fd = 0; fd < 100; ++fd) ASSERT_TRUE(unlimited.Acquire(fd, a));
  EXPECT_EQ(unlimited.Count(a), 0u);  // nothing is kept without a limit
}

}  // namespace
}  // namespace kiv::server
