// Where NewNacos points its client: namespace id, servers from NACOS_HOSTS, credentials, fixed settings.
#include <gtest/gtest.h>

#include "common/config/nacos.h"
#include "nacos_test_support.h"

namespace kiv::config {
namespace {

using testing::ScopedEnv;

// The dash after the mode stays even when the namespace is empty, so the defaults give "cn-dev-"
// and not "cn-dev".
TEST(NacosNamespace, RegionModeAndNamespaceJoined) {
  struct Case {
    const char* region;  // nullptr: unset
    const char* mode;
    std::string ns;
    std::string want;
  };
  const Case cases[] = {
      {nullptr, nullptr, "", "cn-dev-"},       {"", "", "", "cn-dev-"},  // empty counts as unset
      {"us", nullptr, "", "us-dev-"},          {nullptr, "prod", "", "cn-prod-"},
      {nullptr, nullptr, "kiv", "cn-dev-kiv"}, {"sg", "test", "kiv-master", "sg-test-kiv-master"},
  };
  for (const auto& c : cases) {
    // Scoped to one round of the loop: each case's variables are put back before the next case
    // sets its own.
    ScopedEnv env;
    env.Clean();
    if (c.region != nullptr) env.Set("REGION", c.region);
    if (c.mode != nullptr) env.Set("MODE", c.mode);
    // Only the namespace is passed in; region and mode come from the package values, which
    // ScopedEnv has read again after each change.
    EXPECT_EQ(getFullNamespace(c.ns), c.want)
        << (c.region ? c.region : "-") << " " << (c.mode ? c.mode : "-");
  }
}

TEST(NacosSettings, HostsSplitOnCommasKeepingEmptyParts) {
  struct Case {
    const char* hosts;  // nullptr: unset
    std::vector<NacosServer> want;
  };
  // Empty parts are not skipped: "a," gives two servers, the second with an empty host. An unset
  // variable behaves like one empty part and gives one server, not an empty list.
  const Case cases[] = {
      {"a,b", {{"a", 8848, "/nacos"}, {"b", 8848, "/nacos"}}},
      {"a,", {{"a", 8848, "/nacos"}, {"", 8848, "/nacos"}}},
      {",a", {{"", 8848, "/nacos"}, {"a", 8848, "/nacos"}}},
      {nullptr, {{"", 8848, "/nacos"}}},
      {"127.0.0.1:18848,b", {{"127.0.0.1", 18848, "/nacos"}, {"b", 8848, "/nacos"}}},
  };
  for (const auto& c : cases) {
    ScopedEnv env;
    env.Clean();
    if (c.hosts != nullptr) env.Set("NACOS_HOSTS", c.hosts);
    auto s = NacosSettingsFrom(NacosConfig{});
    ASSERT_TRUE(s.Ok()) << s.err.Text();
    EXPECT_EQ(s.value.servers, c.want) << (c.hosts ? c.hosts : "(unset)");
  }
}

TEST(NacosSettings, MalformedHostPartIsAnError) {
  ScopedEnv env;
  // The first part is valid; one bad part still fails the whole list, and the error names the part
  // at fault.
  env.Clean().Set("NACOS_HOSTS", "a,b:http");
  auto s = NacosSettingsFrom(NacosConfig{});
  EXPECT_FALSE(s.Ok());
  EXPECT_NE(s.err.Text().find("b:http"), std::string::npos) << s.err.Text();
}

TEST(NacosSettings, FieldsWinOverEnvironment) {
  ScopedEnv env;
  env.Clean()
      .Set("NACOS_USERNAME", "env-user")
      .Set("NACOS_PASSWORD", "env-pass")
      .Set("NACOS_NAMESPACE", "env-ns");

  // An empty NacosConfig leaves all three values to the environment. The namespace is still
  // prefixed with region and mode, here the defaults.
  auto from_env = NacosSettingsFrom(NacosConfig{});
  ASSERT_TRUE(from_env.Ok());
  EXPECT_EQ(from_env.value.client.username, "env-user");
  EXPECT_EQ(from_env.value.client.password, "env-pass");
  EXPECT_EQ(from_env.value.client.namespace_id, "cn-dev-env-ns");

  // The fields are, in order, namespace, username and password. A namespace given this way gets
  // the same cn-dev- prefix as one from the environment.
  auto from_fields = NacosSettingsFrom(NacosConfig{"field-ns", "field-user", "field-pass"});
  ASSERT_TRUE(from_fields.Ok());
  EXPECT_EQ(from_fields.value.client.username, "field-user");
  EXPECT_EQ(from_fields.value.client.password, "field-pass");
  EXPECT_EQ(from_fields.value.client.namespace_id, "cn-dev-field-ns");

  // Each field falls back on its own.
  auto mixed = NacosSettingsFrom(NacosConfig{"", "field-user", ""});
  ASSERT_TRUE(mixed.Ok());
  EXPECT_EQ(mixed.value.client.username, "field-user");
  // An empty field counts as not given, so a caller cannot use one to override a password set in
  // the environment.
  EXPECT_EQ(mixed.value.client.password, "env-pass");
  EXPECT_EQ(mixed.value.client.namespace_id, "cn-dev-env-ns");
}

TEST(NacosSettings, FixedClientSettings) {
  ScopedEnv env;
  // Needed for the last two checks: credentials in the surrounding environment would otherwise
  // show up as the username and password.
  env.Clean();
  auto s = NacosSettingsFrom(NacosConfig{});
  ASSERT_TRUE(s.Ok());
  // These values do not come from the environment or from NacosConfig, so a change to any of them
  // has to be made here as well.
  EXPECT_EQ(s.value.client.timeout, std::chrono::milliseconds(5000));
  EXPECT_TRUE(s.value.client.not_load_cache_at_start);
  EXPECT_EQ(s.value.client.log_dir, "/tmp/nacos/log");
  EXPECT_EQ(s.value.client.cache_dir, "/tmp/nacos/cache");
  EXPECT_EQ(s.value.client.log_level, "debug");
  EXPECT_EQ(s.value.client.username, "");
  EXPECT_EQ(s.value.client.password, "");
}

TEST(NacosCreate, NoServerHostIsACreationError) {
  ScopedEnv env;
  env.Clean();
  // With NACOS_HOSTS unset the settings alone are no error, they just hold one server with an
  // empty host. The refusal comes when the holder is made, and its text names the variable to set.
  auto holder = MakeNacos(NacosConfig{});
  ASSERT_FALSE(holder.Ok());
  EXPECT_NE(holder.err.Text().find("NACOS_HOSTS"), std::string::npos) << holder.err.Text();
}

}  // namespace
}  // namespace kiv::config
