// The connection registry: shards by descriptor, replacement, removal and reuse of descriptors.
#include "model/conn.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace kiv::model {
namespace {

// A connection that is only a descriptor and a name: the registry never looks further.
class NamedConn : public Connection {
 public:
  // The registry takes its key from Fd(), so fd_ decides the shard and the entry, while name_
  // serves to tell two connections on one descriptor apart.
  NamedConn(int64_t fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  int64_t Fd() const override { return fd_; }
  Error WriteText(std::string_view) override { return Error(); }
  const std::string& name() const { return name_; }

 private:
  int64_t fd_;
  std::string name_;
};

std::shared_ptr<NamedConn> Make(int64_t fd, std::string name) {
  return std::make_shared<NamedConn>(fd, name);
}

std::string NameOf(const ConnPtr& c) { return c ? static_cast<NamedConn*>(c.get())->name() : "<none>"; }

class RegistryTest : public testing::Test {
 protected:
  // gtest builds a new fixture for each test, so each one starts with a registry that has no shard
  // maps.
  std::unique_ptr<Cons> cons_ = std::make_unique<Cons>();
};

// Descriptors 128 apart land in one shard: 133 = 128 + 5 and 261 = 2 * 128 + 5 both go to shard 5.
// They must still be kept under the full descriptor, which is why 389 = 3 * 128 + 5 finds nothing.
TEST_F(RegistryTest, DescriptorsSharingAShardStayApart) {
  ASSERT_EQ(cons_->ShardOf(5), cons_->ShardOf(133));
  ASSERT_EQ(cons_->ShardOf(5), cons_->ShardOf(261));
  ASSERT_EQ(cons_->ShardOf(5), &cons_->cons[5]);
  ASSERT_NE(cons_->ShardOf(5), cons_->ShardOf(6));

  EXPECT_EQ(cons_->Connect(Make(5, "a")), 5);
  EXPECT_EQ(cons_->Connect(Make(133, "b")), 133);
  EXPECT_EQ(cons_->Connect(Make(261, "c")), 261);
  EXPECT_EQ(cons_->cons[5].cons->size(), 3u);
  EXPECT_EQ(NameOf(cons_->Get(5)), "a");
  EXPECT_EQ(NameOf(cons_->Get(133)), "b");
  EXPECT_EQ(NameOf(cons_->Get(261)), "c");
  EXPECT_EQ(cons_->Get(389), nullptr);

  // Taking out the middle entry must not disturb its neighbours in the same map.
  cons_->Remove(133);
  EXPECT_EQ(NameOf(cons_->Get(5)), "a");
  EXPECT_EQ(cons_->Get(133), nullptr);
  EXPECT_EQ(NameOf(cons_->Get(261)), "c");
}

TEST_F(RegistryTest, UnusedShardHasNoMapAndRemoveThereChangesNothing) {
  EXPECT_EQ(cons_->cons[9].cons, nullptr);
  EXPECT_EQ(cons_->Get(9), nullptr);
  cons_->Remove(9);
  // 137 = 128 + 9 is in shard 9 too. Neither a lookup nor a removal may create the map; only
  // adding an entry does.
  cons_->Remove(137);
  EXPECT_EQ(cons_->cons[9].cons, nullptr);
}

TEST_F(RegistryTest, MapStaysOnceMadeEvenWhenEmpty) {
  cons_->Connect(Make(12, "x"));
  cons_->Remove(12);
  ASSERT_NE(cons_->cons[12].cons, nullptr);
  EXPECT_TRUE(cons_->cons[12].cons->empty());
}

TEST_F(RegistryTest, RegisteringATakenDescriptorReplacesTheEntry) {
  auto old_conn = Make(40, "old");
  cons_->Connect(old_conn);
  cons_->Connect(Make(40, "new"));
  EXPECT_EQ(NameOf(cons_->Get(40)), "new");
  EXPECT_EQ(old_conn.use_count(), 1);  // the registry let go of the replaced connection
  EXPECT_EQ(cons_->cons[40].cons->size(), 1u);
}

TEST_F(RegistryTest, DescriptorReusedAfterRemoval) {
  cons_->Connect(Make(7, "first"));
  cons_->Remove(7);
  EXPECT_EQ(cons_->Get(7), nullptr);
  cons_->Connect(Make(7, "second"));
  EXPECT_EQ(NameOf(cons_->Get(7)), "second");
}

// Connect hands back the descriptor even when it stores nothing, so its return value does not
// prove that the connection was registered.
TEST_F(RegistryTest, NegativeDescriptorsHaveNoShard) {
  EXPECT_EQ(cons_->ShardOf(-1), nullptr);
  EXPECT_EQ(cons_->Connect(Make(-3, "neg")), -3);
  EXPECT_EQ(cons_->Get(-3), nullptr);
  cons_->Remove(-3);
  // No shard may have gained a map, which shows that -3 was not folded into some valid index.
  for (const auto& s : cons_->cons) EXPECT_EQ(s.cons, nullptr);
}

TEST_F(RegistryTest, ShardAloneWorksWithoutTheRegistry) {
  Shard s;
  EXPECT_EQ(s.Get(1), nullptr);
  s.Add(1, Make(1, "one"));
  EXPECT_EQ(NameOf(s.Get(1)), "one");
  s.Remove(1);
  EXPECT_EQ(s.Get(1), nullptr);
}

// Readers and writers of one shard and of others at once: every thread finds exactly what it left.
TEST_F(RegistryTest, ConcurrentUseKeepsEveryEntry) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 2000;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Thread 2 in round 3 uses 128 * (8 + 3) + 1 = 1409, in shard 1. Each thread cycles through
      // four descriptors, so entries get replaced and reused as well as added.
      for (int r = 0; r < kRounds; ++r) {
        // Each thread has descriptors of its own, all of them in shards 0 and 1, which every thread uses.
        int64_t fd = 128 * (t * 4 + r % 4) + r % 2;
        // The round is part of the name, so an entry left over from four rounds earlier counts as
        // wrong.
        std::string name = std::to_string(t) + "/" + std::to_string(r);
        cons_->Connect(Make(fd, name));
        if (NameOf(cons_->Get(fd)) != name) ++wrong;
        if (r % 3 == 0) {
          cons_->Remove(fd);
          if (cons_->Get(fd) != nullptr) ++wrong;
        }
      }
    });
  }
  // The threads hold references to wrong and cons_, so they must end before the count is read and
  // the test returns.
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace kiv::model
