// The Redis client's settings from a server configuration served by Nacos (fake server, real sockets).
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "common/base/runtime.h"
#include "common/config/nacos.h"
#include "common/config/server.h"
#include "common/db/redis_config.h"
#include "fixtures/fake_nacos.h"

namespace kiv::db {
namespace {

// The variables the nacos branch reads, set for one test and put back afterwards.
class NacosEnv {
 public:
  // Clears every variable first, so that only the source type and the hosts are set and the rest
  // take their defaults. InitEnv has to follow the changes, because MODE and REGION are kept as
  // package values.
  explicit NacosEnv(const std::string& hosts) {
    for (const char* n : {"MODE", "REGION", "CONFIG_TYPE", "NACOS_HOSTS", "NACOS_USERNAME", "NACOS_PASSWORD",
                          "NACOS_NAMESPACE"}) {
      const char* v = std::getenv(n);
      // The value is copied before the variable is unset, since the pointer from getenv may not
      // outlive that. An empty optional records that the variable was unset, which is different
      // from being set to an empty string.
      saved_.emplace_back(n, v ? std::optional<std::string>(v) : std::nullopt);
      ::unsetenv(n);
    }
    ::setenv("CONFIG_TYPE", "nacos", 1);
    ::setenv("NACOS_HOSTS", hosts.c_str(), 1);
    config::InitEnv();
    config::InstallNacosSource();
  }
  ~NacosEnv() {
    for (const auto& [n, v] : saved_) {
      if (v) {
        ::setenv(n.c_str(), v->c_str(), 1);
      } else {
        ::unsetenv(n.c_str());
      }
    }
    // Reads the package values again from the restored variables, so later tests do not see this
    // one's.
    config::InitEnv();
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(RedisFromNacos, EntryClusterOneComesFromTheNacosServer) {
  test::FakeNacos fake;
  // With MODE and REGION unset and no namespace given, the client looks in "cn-dev-".
  fake.SetConfig("cn-dev-", "server", "server",
                 "redis:\n  - name: cluster1\n    host: 10.1.2.3:6380\n    db: 3\n    poolSize: 12\n");
  NacosEnv env(fake.address());
  auto cfg = config::GetServerConfig();
  ASSERT_TRUE(cfg.Ok()) << cfg.err.Text();
  auto opts = ChooseRedisOptions(*cfg.value, "cluster1");
  ASSERT_TRUE(opts.Ok()) << opts.err.Text();
  EXPECT_EQ(opts.value.host, "10.1.2.3:6380");
  EXPECT_EQ(opts.value.db, 3);
  EXPECT_EQ(opts.value.pool_size, 12);
}

TEST(RedisFromNacos, ContentThatIsNotYamlLeavesNoRedisEntry) {
  test::FakeNacos fake;
  // The server delivers this text without error, so the bad YAML shows only later, as a missing
  // redis entry.
  fake.SetConfig("cn-dev-", "server", "server", "redis: [cluster1\n  host: : :\n");
  NacosEnv env(fake.address());
  auto cfg = config::GetServerConfig();
  ASSERT_TRUE(cfg.Ok()) << cfg.err.Text();
  EXPECT_TRUE(cfg.value->AllKeys().empty());
  auto opts = ChooseRedisOptions(*cfg.value, "cluster1");
  ASSERT_FALSE(opts.Ok());
  EXPECT_EQ(opts.err.Text(), "not found redis db cluster1");

  // NewRedis gets no configuration from here but finds its own through the environment, and must
  // fail with the same text instead of returning a client.
  auto client = NewRedis(IoContext().get_executor(), "cluster1");
  ASSERT_FALSE(client.Ok());
  EXPECT_EQ(client.err.Text(), "not found redis db cluster1");
}

}  // namespace
}  // namespace kiv::db
