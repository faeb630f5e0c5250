// The Nacos holder against the fake server: one fetch per (group, data id), changes replacing the cached
// configuration without touching ones handed out, failures, and the server configuration's nacos branch.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/config/nacos.h"
#include "common/config/server.h"
#include "fixtures/fake_nacos.h"
#include "fixtures/io.h"
#include "nacos_test_support.h"

namespace kiv::config {
namespace {

using test::FakeNacos;
using testing::ScopedEnv;
using testing::ServerOf;
using testing::TempDir;
using testing::TestSettings;

// The db value of 2 is what the server configuration test at the end reads back to tell this text
// from the one in another namespace.
constexpr const char* kServerYaml = R"(redis:
  - name: cluster1
    host: 127.0.0.1:6379
    db: 2
)";

// Renders integers and strings alike as text, so an expectation can be written as "9" whether YAML
// parsed a number or a string. An absent path gives "(absent)" instead of a null dereference; c
// itself must not be null.
std::string TextAt(const ConfigPtr& c, std::string_view path) {
  const Value* v = c->Get(path);
  if (v == nullptr) return "(absent)";
  if (v->kind() == Value::Kind::kInt) return std::to_string(v->AsInt());
  return v->AsString();
}

// Throws instead of using ASSERT, which works only in functions returning void; gtest reports the
// exception as a failure of the running test.
std::shared_ptr<Nacos> MustMake(NacosSettings s) {
  auto made = MakeNacos(std::move(s));
  if (!made.Ok()) throw std::runtime_error(made.err.Text());
  return made.value;
}

TEST(NacosHolder, SecondLookupIsServedFromTheCache) {
  FakeNacos fake;
  fake.SetConfig("ns", "server", "server", kServerYaml);
  TempDir dir;
  auto holder = MustMake(TestSettings({ServerOf(fake)}, dir, "ns"));

  auto first = holder->GetDynamicConfig("server", "server");
  ASSERT_TRUE(first.Ok()) << first.err.Text();
  auto second = holder->GetDynamicConfig("server", "server");
  ASSERT_TRUE(second.Ok());
  // Compares the pointers, not the contents: a second parse of the same text would fail here.
  EXPECT_EQ(first.value, second.value);
  EXPECT_EQ(fake.ConfigGets("ns", "server", "server"), 1);
  EXPECT_EQ(TextAt(first.value, "redis.0.host"), "127.0.0.1:6379");
  EXPECT_EQ(first.value->type(), "yaml");
}

TEST(NacosHolder, ConcurrentFirstLookupsFetchOnce) {
  FakeNacos fake;
  fake.SetConfig("", "server", "server", kServerYaml);
  TempDir dir;
  auto holder = MustMake(TestSettings({ServerOf(fake)}, dir));

  // Holds the threads at a common start, so that their lookups overlap instead of running one
  // after another.
  std::atomic<bool> go{false};
  // Sized before the threads start: each one writes its own element and the vector never
  // reallocates, so no lock is needed.
  std::vector<ConfigPtr> got(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < got.size(); ++i) {
    threads.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      got[i] = holder->GetDynamicConfig("server", "server").value;
    });
  }
  go = true;
  // The joins make the writes to got visible to this thread before they are compared.
  for (auto& t : threads) t.join();
  EXPECT_EQ(fake.ConfigGets("", "server", "server"), 1);
  for (const auto& c : got) EXPECT_EQ(c, got[0]);
}

TEST(NacosHolder, ChangeReplacesCachedConfigurationAndLeavesHandedOutOnesAlone) {
  FakeNacos fake;
  fake.SetConfig("cn-dev-", "server", "server", "redis:\n  - name: cluster1\n    db: 1\n");
  TempDir dir;
  auto holder = MustMake(TestSettings({ServerOf(fake)}, dir, "cn-dev-"));

  auto before = holder->GetDynamicConfig("server", "server");
  ASSERT_TRUE(before.Ok()) << before.err.Text();
  // The listener registered by the fetch is in place once the server holds its poll.
  ASSERT_TRUE(test::WaitFor([&] { return fake.HeldPolls() == 1; }, std::chrono::seconds(60)));

  fake.SetConfig("cn-dev-", "server", "server", "redis:\n  - name: cluster2\n    db: 9\nextra: yes\n");
  ConfigPtr after;
  // The change arrives on another thread at some later moment, so the lookup is repeated until it
  // gives a different pointer from the one handed out first.
  ASSERT_TRUE(test::WaitFor(
      [&] {
        after = holder->GetDynamicConfig("server", "server").value;
        return after != before.value;
      },
      std::chrono::seconds(60)));

  EXPECT_EQ(TextAt(after, "redis.0.name"), "cluster2");
  EXPECT_EQ(TextAt(after, "redis.0.db"), "9");
  EXPECT_TRUE(after->IsSet("extra"));
  // The old object is read again after the swap: had the change been written into it, it would now
  // show cluster2 and 9.
  EXPECT_EQ(TextAt(before.value, "redis.0.name"), "cluster1");
  EXPECT_EQ(TextAt(before.value, "redis.0.db"), "1");
  EXPECT_FALSE(before.value->IsSet("extra"));
  // The new configuration came with the change: lookups did not fetch again.
  EXPECT_EQ(fake.ConfigGets("cn-dev-", "server", "server"), 2);
}

TEST(NacosHolder, FailedFetchCachesNothingAndRegistersNoListener) {
  FakeNacos fake;
  TempDir dir;
  auto holder = MustMake(TestSettings({ServerOf(fake)}, dir));

  // Nothing has been published yet, so the fetch fails.
  auto missing = holder->GetDynamicConfig("server", "server");
  ASSERT_FALSE(missing.Ok());
  EXPECT_EQ(missing.value, nullptr);
  EXPECT_NE(missing.err.Text().find("dataId=\"server\" group=\"server\""), std::string::npos)
      << missing.err.Text();

  // The same key now exists; a remembered failure would make the next lookup fail too.
  fake.SetConfig("", "server", "server", kServerYaml);
  auto found = holder->GetDynamicConfig("server", "server");
  ASSERT_TRUE(found.Ok()) << found.err.Text();
  // The failed attempt counts as well: one miss, one success.
  EXPECT_EQ(fake.ConfigGets("", "server", "server"), 2);
  // One listener, from the successful fetch only.
  ASSERT_TRUE(test::WaitFor([&] { return fake.HeldPolls() == 1; }, std::chrono::seconds(60)));
  EXPECT_EQ(fake.Count(FakeNacos::Endpoint::kListener), 1);
}

TEST(NacosHolder, ContentThatIsNotYamlGivesAConfigurationWithNoKeys) {
  FakeNacos fake;
  // Two ways to end up without keys: text that does not parse, and valid YAML whose root is a
  // plain scalar instead of a map.
  fake.SetConfig("", "server", "bad", "redis: [unclosed\n  - : :\n");
  fake.SetConfig("", "server", "scalar", "just text");
  TempDir dir;
  auto holder = MustMake(TestSettings({ServerOf(fake)}, dir));
  for (const char* id : {"bad", "scalar"}) {
    auto got = holder->GetDynamicConfig("server", id);
    // The fetch itself worked, so unusable content is not an error: callers get a non-null, empty
    // configuration and must check for the keys they need.
    ASSERT_TRUE(got.Ok()) << id << ": " << got.err.Text();
    ASSERT_NE(got.value, nullptr);
    EXPECT_TRUE(got.value->AllKeys().empty()) << id;
    EXPECT_FALSE(got.value->IsSet("redis")) << id;
  }
}

TEST(NacosHolder, DroppingTheHolderEndsItsListener) {
  FakeNacos fake;
  fake.SetConfig("", "server", "server", kServerYaml);
  TempDir dir;
  auto holder = MustMake(TestSettings({ServerOf(fake)}, dir));
  ASSERT_TRUE(holder->GetDynamicConfig("server", "server").Ok());
  // Without waiting for the poll first, the check for zero polls below could pass before the
  // listener had even started.
  ASSERT_TRUE(test::WaitFor([&] { return fake.HeldPolls() == 1; }, std::chrono::seconds(60)));
  // This is the test's only reference to the holder, and the poll it has open must end with it.
  holder.reset();
  ASSERT_TRUE(test::WaitFor([&] { return fake.HeldPolls() == 0; }, std::chrono::seconds(60)));
  // Still the one request from before: the listener did not start another poll on its way out.
  EXPECT_EQ(fake.Count(FakeNacos::Endpoint::kListener), 1);
}

TEST(NacosServerConfig, NacosBranchReadsGroupServerDataIdServerInTheFullNamespace) {
  FakeNacos fake;
  fake.SetConfig("cn-prod-kiv", "server", "server", kServerYaml);
  // A decoy in the default namespace: a lookup that ignored MODE or NACOS_NAMESPACE would find
  // this text, which has no redis entry.
  fake.SetConfig("cn-dev-", "server", "server", "wrong: namespace\n");
  ScopedEnv env;
  // Cleared first, so that values from the surrounding environment cannot leak in. REGION stays
  // unset and falls back to cn, which gives cn-prod-kiv.
  env.Clean()
      .Set("CONFIG_TYPE", "nacos")
      .Set("MODE", "prod")
      .Set("NACOS_NAMESPACE", "kiv")
      .Set("NACOS_HOSTS", fake.address());
  InstallNacosSource();

  auto cfg = GetServerConfig();
  ASSERT_TRUE(cfg.Ok()) << cfg.err.Text();
  EXPECT_EQ(TextAt(cfg.value, "redis.0.db"), "2");
  // Built anew on every call: a second call fetches again.
  ASSERT_TRUE(GetServerConfig().Ok());
  EXPECT_EQ(fake.ConfigGets("cn-prod-kiv", "server", "server"), 2);

  // With the entry gone, the call has to report the server's 404 and not answer from the
  // configuration fetched just before.
  fake.RemoveConfig("cn-prod-kiv", "server", "server");
  auto gone = GetServerConfig();
  EXPECT_FALSE(gone.Ok());
  EXPECT_NE(gone.err.Text().find("http status 404"), std::string::npos) << gone.err.Text();
}

}  // namespace
}  // namespace kiv::config
