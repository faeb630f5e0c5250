// Start-up of the built binary: what stops it, and what it says while starting.
#include <gtest/gtest.h>

#include "fixtures/fake_nacos.h"
#include "fixtures/io.h"
#include "fixtures/redis_server.h"
#include "fixtures/service.h"

namespace kiv::test {
namespace {

using namespace std::chrono_literals;

// Each case runs its own process to the end and passes only on three counts together: exit status
// 1, the expected text on stderr, and no sign on stdout that Redis was set up.
TEST(Startup, StopsWithTheReasonWhenConfigurationCannotBeHad) {
  struct Case {
    std::string name;
    Service::Options opts;
    // Searched for anywhere in stderr, so a fragment of the message is enough.
    std::string stderr_text;
  };
  // Two cases turn on a near miss. Cluster1 differs from cluster1 only in its capital, so names
  // must match exactly. The prod case supplies a valid server-dev.yaml, so its failure shows that
  // the service does not fall back to the dev file.
  std::vector<Case> cases = {
      {"no config file", {}, "Config File \"server-dev\" Not Found in \"["},
      {"no cluster1",
       {.files = {{"server-dev.yaml", "redis:\n  - name: Cluster1\n    host: 127.0.0.1:1\n"}}},
       "not found redis db cluster1"},
      {"prod reads server-prod.yaml",
       {.files = {{"server-dev.yaml", ServerYaml("127.0.0.1:1")}}, .env = {{"MODE", "prod"}}},
       "Config File \"server-prod\" Not Found"},
      {"bad yaml", {.files = {{"server-dev.yaml", "redis: [\n"}}}, "While parsing config: "},
      {"config type",
       {.files = {{"server-dev.yaml", ServerYaml("127.0.0.1:1")}}, .env = {{"CONFIG_TYPE", "File"}}},
       "not support config type"},
      {"invalid MODE", {.env = {{"MODE", "staging"}}}, "dev, test, prod"},
  };
  for (auto& c : cases) {
    Service svc(c.opts);
    auto status = svc.Wait(std::chrono::seconds(20));
    // An empty status means the process outlived the wait. This must be an ASSERT because the next
    // line dereferences the status; it also ends the test, so later cases do not run.
    ASSERT_TRUE(status.has_value()) << c.name << ": still running";
    EXPECT_EQ(*status, 1) << c.name;
    EXPECT_NE(svc.Stderr().find(c.stderr_text), std::string::npos) << c.name << ": " << svc.Stderr();
    EXPECT_EQ(svc.Stdout().find("init redis success"), std::string::npos) << c.name;
  }
}

TEST(Startup, StartsWithRedisDownAndReadsTheFileTwice) {
  RedisServer redis(RedisServer::Options().Deferred());  // a port where nothing answers
  Service svc({.files = {{"server-dev.yaml", ServerYaml(redis.host())}}});
  // The message appears although nothing answers on the Redis port, so it does not prove a working
  // connection.
  ASSERT_TRUE(svc.WaitForStdout("init redis success")) << svc.Stdout() << svc.Stderr();
  EXPECT_NE(svc.Stdout().find("\"name\": \"cluster1\""), std::string::npos) << svc.Stdout();
  // The working-directory line comes once per read of the server configuration.
  EXPECT_EQ(svc.CountStdout(svc.dir() + " <nil>\n"), 2u) << svc.Stdout();
  EXPECT_FALSE(svc.Wait(std::chrono::milliseconds(300)).has_value()) << "the service must keep running";
}

TEST(Startup, ReadsTheServerConfigurationFromNacos) {
  RedisServer redis(RedisServer::Options().Deferred());
  FakeNacos nacos;
  // The service is given only prod and team, so it finds this entry only if it builds the
  // namespace cn-prod-team from them.
  nacos.SetConfig("cn-prod-team", "server", "server", ServerYaml(redis.host()));
  nacos.RequireLogin("kiv", "S3cret-Nacos-Pass");
  Service svc({.env = {{"CONFIG_TYPE", "nacos"},
                       {"MODE", "prod"},
                       {"NACOS_HOSTS", nacos.address()},
                       {"NACOS_NAMESPACE", "team"},
                       {"NACOS_USERNAME", "kiv"},
                       {"NACOS_PASSWORD", "S3cret-Nacos-Pass"}}});
  ASSERT_TRUE(svc.WaitForStdout("init redis success")) << svc.Stdout() << svc.Stderr();

  // Both start-up reads leave a change listener behind, long-polling for the life of the process.
  auto held = [&] { return nacos.HeldPolls("cn-prod-team", "server", "server"); };
  ASSERT_TRUE(WaitFor([&] { return held() == 2; }, 10s)) << held();
  // The added YAML comment changes the text but no setting, so the listeners have a change to
  // fetch while the configuration stays equivalent.
  nacos.SetConfig("cn-prod-team", "server", "server", ServerYaml(redis.host()) + "# changed\n");
  ASSERT_TRUE(WaitFor([&] { return nacos.ChangedPolls("cn-prod-team", "server", "server") >= 2; }, 10s));
  // Each listener fetched the new text and went back to listening.
  EXPECT_TRUE(WaitFor([&] { return held() == 2; }, 10s)) << held();
  // Two start-up reads plus one fetch by each of the two listeners after the change make 4.
  EXPECT_GE(nacos.ConfigGets("cn-prod-team", "server", "server"), 4);
  EXPECT_FALSE(svc.Wait(300ms).has_value()) << "the service must keep running";

  // Checked last, so the output of the login, the start-up reads and the later fetches is covered.
  EXPECT_EQ(svc.Stdout().find("S3cret-Nacos-Pass"), std::string::npos);
  EXPECT_EQ(svc.Stderr().find("S3cret-Nacos-Pass"), std::string::npos);
}

TEST(Startup, StopsWhenNacosCannotBeReached) {
  Service svc({.env = {{"CONFIG_TYPE", "nacos"}, {"NACOS_HOSTS", "127.0.0.1:1"}}});
  auto status = svc.Wait(std::chrono::seconds(30));
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 1);
  // Only some message is required here; its wording is left open.
  EXPECT_FALSE(svc.Stderr().empty());
}

}  // namespace
}  // namespace kiv::test
