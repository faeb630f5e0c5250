// The Redis fixture itself: the other Redis tests lean on its restart, kill and MONITOR helpers.
#include <gtest/gtest.h>
#include <hiredis/hiredis.h>

#include <memory>

#include "fixtures/redis_server.h"

namespace kiv::test {
namespace {

// A plain hiredis connection over loopback TCP, separate from the fixture's own Cli; it owns its
// context and frees it on destruction.
struct TcpClient {
  explicit TcpClient(uint16_t port) : ctx(redisConnect("127.0.0.1", port)) {}
  ~TcpClient() { redisFree(ctx); }
  std::string Status(const char* cmd) {
    auto* r = static_cast<redisReply*>(redisCommand(ctx, cmd));
    // hiredis returns null once the connection fails, and that context can't be reused; the marker
    // lets a test compare a dropped connection like any reply.
    if (r == nullptr) return "(broken)";
    // Replies without text, such as nil, have a null str and give an empty string.
    std::string s(r->str != nullptr ? r->str : "", r->len);
    freeReplyObject(r);
    return s;
  }
  redisContext* ctx;
};

TEST(RedisServerFixture, MonitorRecordsTcpClientsButNotTheFixture) {
  RedisServer server;
  RedisServer::Monitor monitor(server);
  EXPECT_EQ(server.Cli({"SET", "k", "v"}), "OK");
  EXPECT_EQ(server.Cli({"GET", "missing"}), "(nil)");
  TcpClient client(server.port());
  EXPECT_EQ(client.Status("SET a 1"), "OK");
  monitor.Sync();
  // Three commands ran, but only the TCP client's SET may appear.
  EXPECT_EQ(monitor.Lines(), std::vector<std::string>{"\"SET\" \"a\" \"1\""});
}

TEST(RedisServerFixture, RestartsOnTheSamePortAndKillsClients) {
  RedisServer server(RedisServer::Options().Password("secret"));
  TcpClient client(server.port());
  EXPECT_EQ(client.Status("AUTH secret"), "OK");
  // The count of 1 is the client authenticated above; its next command finds the connection gone.
  EXPECT_EQ(server.KillClients("normal"), 1);
  EXPECT_EQ(client.Status("PING"), "(broken)");

  uint16_t port = server.port();
  server.Stop();
  EXPECT_FALSE(server.running());
  server.Start();
  EXPECT_EQ(server.port(), port);
  EXPECT_EQ(server.Cli({"PING"}), "PONG");
}

TEST(RedisServerFixture, CanBeStartedLater) {
  RedisServer server(RedisServer::Options().Deferred());
  TcpClient before(server.port());
  // A refused connect still yields a context, with err set.
  EXPECT_NE(before.ctx->err, 0);
  server.Start();
  // The failed context does not reconnect by itself, so a second client is needed.
  TcpClient after(server.port());
  EXPECT_EQ(after.Status("PING"), "PONG");
}

}  // namespace
}  // namespace kiv::test
