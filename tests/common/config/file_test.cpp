// Finding and reading the configuration file, and choosing the server configuration's source.
#include "common/config/file.h"

#include <gtest/gtest.h>

#include <unistd.h>
#include "fixtures/scoped_env.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "common/config/server.h"

namespace kiv::config {
namespace {

namespace fs = std::filesystem;

using test::ScopedEnv;

// A temp tree with a working directory "work" (the test runs in it) and an APP_HOME "home".
class FileConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so the template has to be a writable string of its own.
    std::string tmpl = (fs::path(::testing::TempDir()) / "kiv_config_XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    // The working directory is reported with symbolic links resolved. Expected texts are built
    // from root_, so root_ is resolved too; otherwise a temp directory behind a link would fail
    // the comparisons.
    root_ = fs::canonical(tmpl);
    fs::create_directories(work());
    fs::create_directories(home());
    old_wd_ = fs::current_path();
    fs::current_path(work());
  }
  void TearDown() override {
    // The process leaves the tree before it is deleted; otherwise later tests would start in a
    // directory that no longer exists.
    fs::current_path(old_wd_);
    fs::remove_all(root_);
  }

  fs::path work() const { return root_ / "work"; }
  fs::path home() const { return root_ / "home"; }

  static void Write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before a test loads it.
    std::ofstream(p) << text;
  }

  // Loads fileName, capturing the working-directory line.
  Result<Configuration> Load(const std::string& fileName) {
    // Cleared on each call, so a test sees the output of its latest load only.
    lines.clear();
    return LoadFileConfig(fileName, [this](std::string_view l) { lines.emplace_back(l); });
  }

  fs::path root_;
  fs::path old_wd_;
  std::vector<std::string> lines;
  // Keeps the caller's own APP_HOME out of the search list. Tests that need one set it with a
  // local ScopedEnv, whose effect ends before this member is destroyed.
  ScopedEnv app_home_{"APP_HOME", nullptr};
};

// The working-directory line stays one line whatever the directory's name holds.
TEST_F(FileConfigTest, WorkingDirectoryLineEscapesControlCharacters) {
  fs::path odd = root_ / "odd\nFORGED\x1b[2J";
  Write(odd / "app.yaml", "from: odd\n");
  fs::current_path(odd);
  auto r = Load("app.yaml");
  ASSERT_TRUE(r.Ok()) << r.err.Text();
  // The newline and the escape byte come out as visible escape sequences, while the printable
  // "[2J" stays as it is. The only real newline is the one that ends the line.
  EXPECT_EQ(lines, std::vector<std::string>{root_.string() + "/odd\\nFORGED\\u001b[2J <nil>\n"});
}

TEST_F(FileConfigTest, NameTypeAndSearchDirectories) {
  ScopedEnv app_home("APP_HOME", home().c_str());
  Write(work() / "app.yaml", "from: work\n");
  Write(work() / "conf" / "app.yaml", "from: conf\n");
  // Found by the file name ".yaml": with nothing before the dot, the name falls back to "config".
  Write(work() / "config.yaml", "from: dotonly\n");
  Write(work() / "solo.yml", "from: anyext\n");
  Write(home() / "onlyhome.yaml", "from: home\n");
  Write(root_ / "abs" / "a.yaml", "from: abs\n");

  const std::string w = work().string(), h = home().string();
  struct Case {
    std::string fileName;
    std::string name, type;
    std::vector<std::string> dirs;
    std::string from;  // value of key "from"
  };
  // Search order is the working directory, then the directory part of the file name, then
  // APP_HOME. "./conf/../app.yaml" reduces to the working directory, which is not listed twice.
  // "solo." gives no extension, so the type comes from the file that is found, here "yml".
  const std::vector<Case> cases = {
      {"app.yaml", "app", "yaml", {w, h}, "work"},
      {"onlyhome.yaml", "onlyhome", "yaml", {w, h}, "home"},
      // The directory part comes after ".", so the working directory's copy wins.
      {"conf/app.yaml", "app", "yaml", {w, w + "/conf", h}, "work"},
      {"./conf/../app.yaml", "app", "yaml", {w, h}, "work"},
      {".yaml", "config", "yaml", {w, h}, "dotonly"},
      {"solo.", "solo", "yml", {w, h}, "anyext"},
      {(root_ / "abs" / "a.yaml").string(), "a", "yaml", {w, (root_ / "abs").string(), h}, "abs"},
  };
  for (const Case& tc : cases) {
    auto r = Load(tc.fileName);
    ASSERT_TRUE(r.Ok()) << tc.fileName << ": " << r.err.Text();
    EXPECT_EQ(r.value.name(), tc.name) << tc.fileName;
    EXPECT_EQ(r.value.type(), tc.type) << tc.fileName;
    EXPECT_EQ(r.value.search_dirs(), tc.dirs) << tc.fileName;
    // Stops the test on a missing key, because the next check dereferences the pointer.
    ASSERT_NE(r.value.Get("from"), nullptr) << tc.fileName;
    EXPECT_EQ(r.value.Get("from")->AsString(), tc.from) << tc.fileName;
    EXPECT_EQ(lines, std::vector<std::string>{w + " <nil>\n"}) << tc.fileName;
  }

  // Only the directory part holds the file.
  Write(work() / "conf" / "deep.yaml", "from: conf\n");
  // The search misses in the working directory and goes on to its conf directory; file_used() then
  // reports the full path of the hit.
  auto deep = Load("conf/deep.yaml");
  ASSERT_TRUE(deep.Ok()) << deep.err.Text();
  EXPECT_EQ(deep.value.file_used(), w + "/conf/deep.yaml");
}

TEST_F(FileConfigTest, AppHomeIsExpandedMadeAbsoluteAndNotRepeated) {
  // With HOME at the root of the temp tree, "$HOME/home" expands to the same path as home().
  ScopedEnv home_var("HOME", root_.c_str());
  struct Case {
    std::string app_home;
    std::vector<std::string> dirs;
  };
  const std::string w = work().string();
  // The first three spellings all end up as home(), without a trailing slash. "." and the working
  // directory with a slash equal the entry already listed, and an unset variable expands to
  // nothing, so these three add no directory.
  for (const Case& tc : std::vector<Case>{{"$HOME/home", {w, home().string()}},
                                          {"${HOME}/home/", {w, home().string()}},
                                          {"../home", {w, home().string()}},
                                          {".", {w}},
                                          {w + "/", {w}},
                                          {"$KIV_UNSET_VARIABLE", {w}}}) {
    ScopedEnv app_home("APP_HOME", tc.app_home.c_str());
    // This load fails, since no such file exists, but the returned value still carries the search
    // list. That is why Ok() is not asserted.
    auto r = Load("missing.yaml");
    EXPECT_EQ(r.value.search_dirs(), tc.dirs) << tc.app_home;
  }
}

TEST_F(FileConfigTest, Failures) {
  ScopedEnv app_home("APP_HOME", home().c_str());
  Write(work() / "bad.yaml", "a: [1, 2\nb: }\n");
  Write(work() / "notes.txt", "a: 1\n");
  const std::string w = work().string(), h = home().string();

  auto missing = Load("server-dev.yaml");
  ASSERT_FALSE(missing.Ok());
  EXPECT_EQ(missing.err.Text(), "Config File \"server-dev\" Not Found in \"[" + w + " " + h + "]\"");

  auto bad = Load("bad.yaml");
  ASSERT_FALSE(bad.Ok());
  // Only the start is compared, because the rest of the message is yaml-cpp's own wording.
  EXPECT_TRUE(bad.err.Text().starts_with("While parsing config: yaml-cpp: error at line 2"))
      << bad.err.Text();

  auto no_ext = Load("conf/app");
  ASSERT_FALSE(no_ext.Ok());
  EXPECT_EQ(no_ext.err.Text(), "config file name \"conf/app\" has no extension");
  // The working-directory line comes out before the name is examined.
  EXPECT_EQ(lines, std::vector<std::string>{w + " <nil>\n"});

  // The file exists, so the error comes from its type and not from the search.
  auto txt = Load("notes.txt");
  ASSERT_FALSE(txt.Ok());
  EXPECT_EQ(txt.err.Text(), "Unsupported Config Type \"txt\"");

  // A directory with the file's name is not the file.
  fs::create_directories(work() / "dir.yaml");
  EXPECT_FALSE(Load("dir.yaml").Ok());
}

using FileConfigDeathTest = FileConfigTest;

TEST_F(FileConfigDeathTest, NewFileConfigStopsTheProcessWithTheError) {
  const std::string w = work().string();
  // The call runs in a child process, and the pattern is matched against what that child writes to
  // stderr. APP_HOME is unset here, so the list holds the working directory alone.
  EXPECT_EXIT(NewFileConfig("nowhere.yaml"), ::testing::ExitedWithCode(1),
              "^Config File \"nowhere\" Not Found in \"\\[" + w + "\\]\"\n$");
  Write(work() / "ok.yaml", "redis: []\n");
  // A key with an empty list still counts as set.
  EXPECT_TRUE(NewFileConfig("ok.yaml").IsSet("redis"));
}

TEST_F(FileConfigTest, ServerConfigSourceFollowsConfigTypeAndMode) {
  ScopedEnv app_home("APP_HOME", home().c_str());
  Write(work() / "server-dev.yaml", "from: dev\n");
  // Placed only in APP_HOME, so the "prod" case also shows that the server configuration is
  // searched for there.
  Write(home() / "server-prod.yaml", "from: prod\n");

  struct Case {
    const char* config_type;
    const char* mode;
    std::string from;  // empty: an error is expected
    std::string err;
  };
  // Unset and empty variables both mean the file source and mode "dev". The type is compared with
  // case, so "File" and "NACOS" are unknown, while "nacos" is known but fails for want of a
  // registered source.
  const std::vector<Case> cases = {
      {nullptr, nullptr, "dev", ""},
      {"", "", "dev", ""},
      {"file", "dev", "dev", ""},
      {nullptr, "prod", "prod", ""},
      {nullptr, "test", "",
       "Config File \"server-test\" Not Found in \"[" + work().string() + " " + home().string() + "]\""},
      {"File", nullptr, "", "not support config type"},
      {"NACOS", nullptr, "", "not support config type"},
      {"etcd", nullptr, "", "not support config type"},
      {"nacos", nullptr, "", "nacos configuration source not available"},
  };
  for (const Case& tc : cases) {
    ScopedEnv type("CONFIG_TYPE", tc.config_type);
    ScopedEnv mode("MODE", tc.mode);
    auto r = GetServerConfig();
    std::string label =
        std::string(tc.config_type ? tc.config_type : "(unset)") + "/" + (tc.mode ? tc.mode : "(unset)");
    if (tc.from.empty()) {
      EXPECT_FALSE(r.Ok()) << label;
      EXPECT_EQ(r.err.Text(), tc.err) << label;
      EXPECT_EQ(r.value, nullptr) << label;
    } else {
      ASSERT_TRUE(r.Ok()) << label << ": " << r.err.Text();
      EXPECT_EQ(r.value->Get("from")->AsString(), tc.from) << label;
    }
  }

  // Each call reads the file afresh.
  auto first = GetServerConfig();
  Write(work() / "server-dev.yaml", "from: changed\n");
  auto second = GetServerConfig();
  ASSERT_TRUE(first.Ok() && second.Ok());
  // The first result is a parsed snapshot, so rewriting the file does not reach it.
  EXPECT_EQ(first.value->Get("from")->AsString(), "dev");
  EXPECT_EQ(second.value->Get("from")->AsString(), "changed");
}

TEST(ServerConfigTest, NacosSourceIsCalledWhenSet) {
  ScopedEnv type("CONFIG_TYPE", "nacos");
  int calls = 0;
  NacosServerConfigSource = [&calls]() -> Result<ConfigPtr> {
    ++calls;
    auto c = std::make_shared<Configuration>();
    // Text read from memory has no file extension to take the type from, so it is set before
    // reading.
    c->SetConfigType("yaml");
    (void)c->ReadConfig("redis:\n  - name: cluster1\n");
    return {c, {}};
  };
  auto r = GetServerConfig();
  // Cleared before the assertions, because a failed ASSERT returns at once. The hook refers to the
  // local counter, and a leftover hook would also change the "not available" case of the source
  // test.
  NacosServerConfigSource = nullptr;
  ASSERT_TRUE(r.Ok());
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(r.value->IsSet("redis"));
}

TEST(PackageEnvTest, ModeAndRegionWithDefaults) {
  {
    // One variable is unset and the other empty, so both ways to reach a default are covered.
    ScopedEnv mode("MODE", nullptr);
    ScopedEnv region("REGION", "");
    InitEnv();
    EXPECT_EQ(Env(), "dev");
    EXPECT_EQ(Region(), "cn");
  }
  {
    ScopedEnv mode("MODE", "prod");
    ScopedEnv region("REGION", "us");
    InitEnv();
    EXPECT_EQ(Env(), "prod");
    EXPECT_EQ(Region(), "us");
  }
  // Both scopes have restored the environment by now, so this reloads the process's own values for
  // the tests that follow.
  InitEnv();
}

}  // namespace
}  // namespace kiv::config
