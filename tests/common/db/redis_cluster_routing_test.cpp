// Slot hashing, routing keys, the MGET split and re-assembly, and redirection errors: the parts of the
// cluster client a wrong bit in would send commands to the wrong node.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/db/redis_cluster.h"

namespace kiv::db::detail {
namespace {

TEST(ClusterSlot, Crc16MatchesThePublishedCheckValues) {
  EXPECT_EQ(Crc16("123456789"), 0x31C3);  // CRC-16/XMODEM check value
  EXPECT_EQ(Crc16(""), 0x0000);
  EXPECT_EQ(Crc16("A"), 0x58E5);
}

TEST(ClusterSlot, KeysHashToTheSlotsRedisGivesThem) {
  // Values as CLUSTER KEYSLOT reports them.
  struct Case {
    std::string key;
    uint16_t slot;
  };
  const std::vector<Case> cases = {
      {"foo", 12182},
      {"bar", 5061},
      {"123456789", 12739},  // 0x31C3
      {"{user1000}.following", 3443},
      {"{user1000}.followers", 3443},  // the tag alone is hashed
      {"user1000", 3443},
      {"somekey", 11058},
      {"foo{hash_tag}", 2515},
      {"foo{}{bar}", 8363},     // empty first tag: the whole key
      {"foo{{bar}}zap", 4015},  // the tag ends at the first '}': "{bar"
      {"foo{bar}{zap}", 5061},  // only the first tag counts: "bar"
      {"{", 4092},
      {"", 0},
      {"A", 6373},
  };
  for (const auto& c : cases) EXPECT_EQ(KeySlot(c.key), c.slot) << c.key;
}

TEST(ClusterSlot, CommandsRouteByTheirFirstKeyOrGoAnywhere) {
  EXPECT_EQ(CommandSlot({"GET", "foo"}), KeySlot("foo"));
  EXPECT_EQ(CommandSlot({"set", "lock:g", "1", "EX", "5", "NX"}), KeySlot("lock:g"));
  EXPECT_EQ(CommandSlot({"ZADD", "rank:g:p2", "1", "m"}), KeySlot("rank:g:p2"));
  EXPECT_EQ(CommandSlot({"PUBLISH", "chan", "msg"}), KeySlot("chan"));
  EXPECT_EQ(CommandSlot({"EVAL", "return 1", "1", "k"}), KeySlot("k"));
  EXPECT_EQ(CommandSlot({"EVAL", "return 1", "0"}), std::nullopt);
  EXPECT_EQ(CommandSlot({"PING"}), std::nullopt);
  EXPECT_EQ(CommandSlot({"ping", "hello"}), std::nullopt);
  EXPECT_EQ(CommandSlot({"SCAN", "0", "MATCH", "info:*"}), std::nullopt);
  EXPECT_EQ(CommandSlot({"CLUSTER", "SLOTS"}), std::nullopt);
}

Reply Str(std::string s) {
  Reply r;
  r.type = Reply::Type::kString;
  r.str = std::move(s);
  return r;
}

Reply Array(std::vector<Reply> items) {
  Reply r;
  r.type = Reply::Type::kArray;
  r.elements = std::move(items);
  return r;
}

TEST(ClusterMget, SplitsPerSlotAndPutsTheValuesBackInKeyOrder) {
  // Two keys share a tag, one repeats, the rest spread.
  const std::vector<std::string> keys = {"{a}1", "b", "{a}2", "c", "b"};
  auto groups = GroupBySlot(keys);
  ASSERT_EQ(groups.size(), 3u);
  EXPECT_EQ(groups[0].indexes, (std::vector<size_t>{0, 2}));
  EXPECT_EQ(groups[1].indexes, (std::vector<size_t>{1, 4}));
  EXPECT_EQ(groups[2].indexes, (std::vector<size_t>{3}));
  EXPECT_EQ(GroupCommand(keys, groups[0]), (std::vector<std::string>{"MGET", "{a}1", "{a}2"}));
  for (const auto& g : groups) {
    for (size_t i : g.indexes) EXPECT_EQ(KeySlot(keys[i]), g.slot);
  }

  // Each group answers for its own keys; a missing key is nil and stays so in its place.
  std::vector<Result<Reply>> replies = {
      {Array({Str("a1"), Reply{}}), Error()},
      {Array({Str("b"), Str("b")}), Error()},
      {Array({Str("c")}), Error()},
  };
  auto r = AssembleMget(keys.size(), groups, replies);
  ASSERT_TRUE(r.Ok()) << r.err.Text();
  ASSERT_EQ(r.value.elements.size(), 5u);
  EXPECT_EQ(r.value.elements[0].str, "a1");
  EXPECT_EQ(r.value.elements[1].str, "b");
  EXPECT_TRUE(r.value.elements[2].IsNil());
  EXPECT_EQ(r.value.elements[3].str, "c");
  EXPECT_EQ(r.value.elements[4].str, "b");
}

TEST(ClusterMget, AGroupThatFailedOrAnsweredAmissFailsTheWhole) {
  const std::vector<std::string> keys = {"x", "y"};
  auto groups = GroupBySlot(keys);
  ASSERT_EQ(groups.size(), 2u);
  std::vector<Result<Reply>> failed = {{Array({Str("1")}), Error()}, {Reply{}, Error("CLUSTERDOWN down")}};
  EXPECT_EQ(AssembleMget(2, groups, failed).err.Text(), "CLUSTERDOWN down");

  std::vector<Result<Reply>> short_reply = {{Array({Str("1")}), Error()}, {Array({}), Error()}};
  EXPECT_FALSE(AssembleMget(2, groups, short_reply).Ok());
  std::vector<Result<Reply>> not_array = {{Array({Str("1")}), Error()}, {Str("2"), Error()}};
  EXPECT_FALSE(AssembleMget(2, groups, not_array).Ok());
  std::vector<Result<Reply>> missing = {{Array({Str("1")}), Error()}};
  EXPECT_FALSE(AssembleMget(2, groups, missing).Ok());
}

TEST(ClusterRedirect, ReadsMovedAskAndTryAgain) {
  struct Case {
    std::string text;
    Redirect::Kind kind;
    uint16_t slot;
    std::string host;
  };
  using K = Redirect::Kind;
  const std::vector<Case> cases = {
      {"MOVED 3999 127.0.0.1:6381", K::kMoved, 3999, "127.0.0.1:6381"},
      {"ASK 16383 10.0.0.2:7000", K::kAsk, 16383, "10.0.0.2:7000"},
      {"MOVED 0 ::1:7001", K::kMoved, 0, "[::1]:7001"},
      {"MOVED 12 :7002", K::kMoved, 12, ":7002"},  // the answering node's own host
      {"MOVED 12 redis-1.example:7002", K::kMoved, 12, "redis-1.example:7002"},
      {"TRYAGAIN Multiple keys request during rehashing of slot", K::kTryAgain, 0, ""},
      {"MOVED 16384 127.0.0.1:6381", K::kNone, 0, ""},  // no such slot
      {"MOVED x 127.0.0.1:6381", K::kNone, 0, ""},
      {"MOVED 1 127.0.0.1", K::kNone, 0, ""},
      {"MOVED 1 127.0.0.1:", K::kNone, 0, ""},
      {"MOVED", K::kNone, 0, ""},
      {"ERR unknown command", K::kNone, 0, ""},
      {"redis: connection lost: End of file", K::kNone, 0, ""},
  };
  for (const auto& c : cases) {
    auto r = ParseRedirect(c.text);
    EXPECT_EQ(r.kind, c.kind) << c.text;
    EXPECT_EQ(r.slot, c.slot) << c.text;
    EXPECT_EQ(r.host, c.host) << c.text;
  }
}

}  // namespace
}  // namespace kiv::db::detail
