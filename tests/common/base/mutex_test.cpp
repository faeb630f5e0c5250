#include "common/base/mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace kiv {
namespace {

struct Contention {
  const char* name;
  int threads;
  int rounds;
  std::chrono::microseconds hold;  // longer than the spin window sends contenders to sleep
};

void PrintTo(const Contention& c, std::ostream* os) { *os << c.name; }

class BriefMutexTest : public ::testing::TestWithParam<Contention> {};

// Every section runs alone and every increment survives, whether contenders get the lock while spinning,
// after sleeping, or both.
TEST_P(BriefMutexTest, SectionsNeverOverlap) {
  const Contention c = GetParam();
  BriefMutex mu;
  int64_t counter = 0;  // plain on purpose: only the lock keeps increments whole
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < c.threads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < c.rounds; ++i) {
        std::lock_guard lock(mu);
        if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
        ++counter;
        if (c.hold.count() > 0) std::this_thread::sleep_for(c.hold);
        inside.fetch_sub(1);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(counter, int64_t(c.threads) * c.rounds);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BriefMutexTest,
    ::testing::Values(Contention{"ShortSections", 4, 100'000, std::chrono::microseconds(0)},
                      Contention{"SectionsOutlastTheSpin", 3, 300, std::chrono::microseconds(40)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BriefMutex, TryLockFailsWhileHeld) {
  BriefMutex mu;
  ASSERT_TRUE(mu.try_lock());
  std::thread other([&] { EXPECT_FALSE(mu.try_lock()); });
  other.join();
  mu.unlock();
  EXPECT_TRUE(mu.try_lock());
  mu.unlock();
}

}  // namespace
}  // namespace kiv
