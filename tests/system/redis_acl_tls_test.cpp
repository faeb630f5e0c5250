// The built binary against a Redis that speaks only TLS (client certificate demanded) and lets the
// service's ACL user run the election's commands on its keys and channel and nothing else.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "fixtures/io.h"
#include "fixtures/redis_server.h"
#include "fixtures/service.h"
#include "fixtures/tls_files.h"
#include "fixtures/ws_client.h"

namespace kiv::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kAdminPassword = "admin-pw-0d6b3e";
constexpr const char* kServicePassword = "svc-pw-7e21c9a4";

// Exactly what the election needs: the commands of its store layout and of the announcement channel
// (PING keeps the subscription alive), on its four key families and its one channel.
const std::string kServiceUser = std::string("user kiv-master on >") + kServicePassword +
                                 " resetkeys ~info:* ~rank:* ~master:* ~lock:* resetchannels &kiv-master"
                                 " -@all +get +set +mget +del +zadd +zrem +zremrangebyrank +zrevrange"
                                 " +publish +subscribe +ping";

std::string Report(const std::string& id, const std::string& gid, int pn) {
  return R"({"key":"report","value":{"Id":")" + id + R"(","Gid":")" + gid + R"(","Isp":1,"Pn":)" +
         std::to_string(pn) + R"(,"StartAt":)" + std::to_string(int64_t(std::time(nullptr)) - 100) +
         R"(,"SourceGid":"","NodeType":16}})";
}

std::string EntryYaml(const RedisServer& redis, const TlsFiles& files, const std::string& password) {
  std::ostringstream y;
  y << "redis:\n  - name: cluster1\n    host: " << redis.tls_host() << "\n    username: kiv-master\n"
    << "    password: " << password << "\n    tls: true\n    cafile: " << files.ca()
    << "\n    certfile: " << files.client_cert() << "\n    keyfile: " << files.client_key()
    << "\n    poolSize: 4\n    debug: true\nlocal:\n  mode: 0\n  huiyuanNum: 1\n";
  return y.str();
}

RedisServer::Options TlsRedis(const TlsFiles& files) {
  return RedisServer::Options()
      .Password(kAdminPassword)
      .ConfigLine(kServiceUser)
      .TlsPort(files.server_cert(), files.server_key(), files.ca(), true);
}

TEST(RedisAclTls, ElectsAsTheAclUserOverTlsAndNeverShowsThePassword) {
  TlsFiles files;
  RedisServer redis(TlsRedis(files));
  Service svc({.files = {{"server-dev.yaml", EntryYaml(redis, files, kServicePassword)}}});
  auto a = WsClient::Connect({}, 15s);
  auto b = WsClient::Connect({}, 15s);
  ASSERT_TRUE(a && b) << svc.Stdout() << svc.Stderr();

  // The answers travel through the announcement channel, so they show the subscription works too.
  ASSERT_TRUE(a->SendText(Report("a", "g", 100)));
  EXPECT_EQ(ReadRole(*a, 10s), "master") << svc.Stdout();
  ASSERT_TRUE(b->SendText(Report("b", "g", 50)));
  EXPECT_EQ(ReadRole(*b, 10s), "slave") << svc.Stdout();
  const auto ranked = [&] {
    auto keys = redis.CliList({"KEYS", "rank:g:*"});
    return keys.size() == 1 ? redis.Cli({"ZCARD", keys[0]}) : "keys: " + std::to_string(keys.size());
  };
  EXPECT_EQ(ranked(), "2");
  // A departure: its rank entry goes.
  a.reset();
  EXPECT_TRUE(WaitFor([&] { return ranked() == "1"; }, 10s)) << ranked();

  // Nothing was refused, and every connection is the service's user on the TLS port.
  EXPECT_EQ(redis.Cli({"ACL", "LOG"}), "");
  auto clients = redis.ClientList();
  EXPECT_GE(clients.size(), 2u);  // the subscription and at least one command connection
  for (const auto& line : clients) {
    EXPECT_NE(line.find(" user=kiv-master "), std::string::npos) << line;
    EXPECT_NE(line.find(" laddr=" + redis.tls_host() + " "), std::string::npos) << line;
  }
  EXPECT_EQ(svc.AllOutput({"server-dev.yaml"}).find(kServicePassword), std::string::npos);
}

// A refused password is logged once with the server's reason, the service stays up, and the password
// is nowhere in what it wrote.
TEST(RedisAclTls, RefusedPasswordIsLoggedWithoutIt) {
  TlsFiles files;
  RedisServer redis(TlsRedis(files));
  const std::string wrong = "wrong-pw-41c8d2";
  Service svc({.files = {{"server-dev.yaml", EntryYaml(redis, files, wrong)}}});
  auto a = WsClient::Connect({}, 15s);
  ASSERT_TRUE(a) << svc.Stdout() << svc.Stderr();
  ASSERT_TRUE(a->SendText(Report("a", "g", 100)));
  ASSERT_TRUE(svc.WaitForStdout("AUTH refused: WRONGPASS invalid username-password pair", 10s))
      << svc.Stdout();
  EXPECT_TRUE(svc.WaitForStdout("redis subscription lost", 10s)) << svc.Stdout();
  EXPECT_EQ(ReadRole(*a, 1s), "");
  EXPECT_FALSE(svc.Wait(0ms).has_value()) << "the service stopped";
  const std::string out = svc.AllOutput({"server-dev.yaml"});
  EXPECT_EQ(out.find(wrong), std::string::npos);
  EXPECT_EQ(out.find(kServicePassword), std::string::npos);
}

// A TLS entry the client cannot use stops start-up with the entry and the reason.
TEST(RedisAclTls, StartupStopsOnABadTlsEntry) {
  TlsFiles files;
  const std::string missing = files.dir() + "/missing-ca.pem";
  Service svc({.files = {{"server-dev.yaml",
                          "redis:\n  - name: cluster1\n    host: 127.0.0.1:1\n"
                          "    tls: true\n    cafile: " +
                              missing + "\n"}}});
  auto status = svc.Wait(20s);
  ASSERT_TRUE(status.has_value()) << "still running";
  EXPECT_EQ(*status, 1);
  EXPECT_NE(svc.Stderr().find("redis entry cluster1: tls: cannot read cafile " + missing +
                              ": No such file or directory"),
            std::string::npos)
      << svc.Stderr();
  EXPECT_EQ(svc.Stdout().find("init redis success"), std::string::npos);
}

}  // namespace
}  // namespace kiv::test
