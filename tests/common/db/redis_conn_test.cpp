// Where the client dials: the configured Host text split into host and port.
#include "common/db/redis_conn.h"

#include <gtest/gtest.h>

namespace kiv::db::detail {
namespace {

TEST(ParseHost, SplitsHostAndPortWithDefaults) {
  struct Case {
    const char* text;
    const char* host;
    const char* port;
  };
  const Case cases[] = {
      {"10.0.0.5:6380", "10.0.0.5", "6380"},
      {"redis.internal:7000", "redis.internal", "7000"},
      {"redis.internal", "redis.internal", "6379"},
      {"", "127.0.0.1", "6379"},
      {":6390", "127.0.0.1", "6390"},
      {"[::1]:6381", "::1", "6381"},
      {"[::1]", "::1", "6379"},
      {"::1", "::1", "6379"},
  };
  for (const auto& c : cases) {
    auto ep = ParseHost(c.text);
    EXPECT_EQ(ep.host, c.host) << c.text;
    EXPECT_EQ(ep.port, c.port) << c.text;
  }
}

TEST(HandshakeCommands, AuthWhenPasswordSelectWhenDbAboveZero) {
  RedisOptions o;
  EXPECT_TRUE(HandshakeCommands(o).empty());
  o.db = -1;
  EXPECT_TRUE(HandshakeCommands(o).empty());
  o.password = "pw";
  o.db = 2;
  EXPECT_EQ(HandshakeCommands(o), (std::vector<std::vector<std::string>>{{"AUTH", "pw"}, {"SELECT", "2"}}));
}

// With a username AUTH names the ACL user; without one it stays the one-argument form of older servers.
TEST(HandshakeCommands, UsernameMakesAuthNameTheUser) {
  RedisOptions o;
  o.password = "pw";
  EXPECT_EQ(HandshakeCommands(o), (std::vector<std::vector<std::string>>{{"AUTH", "pw"}}));
  o.username = "kiv";
  o.db = 1;
  EXPECT_EQ(HandshakeCommands(o),
            (std::vector<std::vector<std::string>>{{"AUTH", "kiv", "pw"}, {"SELECT", "1"}}));
}

}  // namespace
}  // namespace kiv::db::detail
