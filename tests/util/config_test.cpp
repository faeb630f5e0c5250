// The service's start-up load of the server configuration, and its logger.
#include "util/config.h"

#include <gtest/gtest.h>

#include <unistd.h>
#include "fixtures/scoped_env.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "util/log.h"

namespace kiv::util {
namespace {

namespace fs = std::filesystem;

using test::ScopedEnv;

// Gives a test an empty temporary working directory and a null cfg. Both the working directory and
// cfg belong to the whole process, so TearDown restores them for the tests that follow.
class LoadServerConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so it needs a writable buffer; afterwards tmpl
    // holds the real path.
    std::string tmpl = (fs::path(::testing::TempDir()) / "kiv_cfg_XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    old_wd_ = fs::current_path();
    fs::current_path(dir_);
    cfg = nullptr;
  }
  void TearDown() override {
    cfg = nullptr;
    // Leaves the directory before deleting it, so the process is not left in one that no longer
    // exists.
    fs::current_path(old_wd_);
    fs::remove_all(dir_);
  }

  fs::path dir_;
  fs::path old_wd_;
  ScopedEnv mode_{"MODE", nullptr};
  ScopedEnv type_{"CONFIG_TYPE", nullptr};
  ScopedEnv app_home_{"APP_HOME", nullptr};
};

TEST_F(LoadServerConfigTest, KeepsTheConfigurationOrReturnsTheError) {
  Error missing = LoadServerConfig();
  EXPECT_EQ(missing.Text(), "Config File \"server-dev\" Not Found in \"[" + dir_.string() + "]\"");
  EXPECT_EQ(cfg, nullptr);

  std::ofstream(dir_ / "server-dev.yaml") << "redis:\n  - name: cluster1\n    host: 127.0.0.1:6379\n";
  EXPECT_FALSE(LoadServerConfig());
  ASSERT_NE(cfg, nullptr);
  // The file spells the key "redis"; finding it as "Redis" shows that lookup ignores case.
  EXPECT_TRUE(cfg->IsSet("Redis"));

  ScopedEnv type("CONFIG_TYPE", "consul");
  EXPECT_EQ(LoadServerConfig().Text(), "not support config type");
}

TEST(GlogTest, ServiceLoggerIsItsOwnLoggerOfTheModesForm) {
  ScopedEnv mode("MODE", nullptr);
  EXPECT_EQ(Glog().form(), log::Logger::Form::kDevelopment);
  EXPECT_NE(&Glog(), &log::Default());
}

}  // namespace
}  // namespace kiv::util
