// The one-time load of the quota and the mode from "server-dev.yaml".
#include <gtest/gtest.h>

#include <latch>
#include <optional>
#include <thread>
#include <vector>

#include "logic/master.h"
#include "server/handler.h"
#include "server/handler_capture.h"

namespace kiv::server {
namespace {

// Writes a settings file into a private directory, calls EnsureLocalConfig with standard output
// captured, and compares the printed line, mSetHuiYuanNum and mMode with what that file should
// give. The load happens once per LocalState, so a test that wants another load has to build a new
// state first. logic::GetMaxMaster reads the same file through its own ElectionState, which needs
// the same renewal. The captures are stopped before the expectations run.
class LocalConfigLoad : public ::testing::Test {
 protected:
  // Comes before the two states, so it is built first and destroyed last; the file name is
  // relative, so the process must already stand in this directory when a load runs.
  test::TempWorkDir dir_;
  // Fresh states load the file anew.
  std::optional<LocalState> local_{std::in_place};
  std::optional<logic::ElectionState> election_{std::in_place};
};

struct FileCase {
  const char* name;
  std::optional<std::string> file;  // nullopt: no file at all
  std::string line;                 // the standard-output line of the load
  // Can differ from the printed quota: the line shows 0 for a missing, null or zero value, while
  // 30 is stored.
  int64_t quota;                    // quota afterwards
  int64_t mode;
};

TEST_F(LocalConfigLoad, FileDecidesQuotaAndMode) {
  // A value of the wrong kind spoils the whole load, not just its own key: mode 1 with quota abc
  // gives mode 0 and quota 30, whereas mode 1 with no quota keeps mode 1.
  const FileCase cases[] = {
      {"no file", std::nullopt, "88888888 HandleText(), mSetHuiYuanNum=0, mMode=0\n", 30, 0},
      {"mode 1, quota 5", "local:\n  mode: 1\n  huiyuanNum: 5\n",
       "88888888 HandleText(), mSetHuiYuanNum=5, mMode=1\n", 5, 1},
      {"mode 1, no quota", "local:\n  mode: 1\n", "88888888 HandleText(), mSetHuiYuanNum=0, mMode=1\n", 30,
       1},
      {"quota 0", "local:\n  mode: 2\n  huiyuanNum: 0\n",
       "88888888 HandleText(), mSetHuiYuanNum=0, mMode=2\n", 30, 2},
      {"quota abc", "local:\n  mode: 1\n  huiyuanNum: abc\n",
       "88888888 HandleText(), mSetHuiYuanNum=0, mMode=0\n", 30, 0},
      {"quoted quota", "local:\n  mode: 1\n  huiyuanNum: \"5\"\n",
       "88888888 HandleText(), mSetHuiYuanNum=0, mMode=0\n", 30, 0},
      {"fractional quota", "local:\n  mode: 1\n  huiyuanNum: 5.5\n",
       "88888888 HandleText(), mSetHuiYuanNum=0, mMode=0\n", 30, 0},
      {"quota too large", "local:\n  huiyuanNum: 99999999999999999999\n",
       "88888888 HandleText(), mSetHuiYuanNum=0, mMode=0\n", 30, 0},
      {"keys in another case", "Local:\n  Mode: 1\n  HuiyuanNum: 5\nlocal:\n  huiyuannum: 7\n",
       "88888888 HandleText(), mSetHuiYuanNum=0, mMode=0\n", 30, 0},
      {"other keys", "redis:\n  - name: cluster1\nlocal:\n  other: x\n  huiyuanNum: 12\n  mode: 0\n",
       "88888888 HandleText(), mSetHuiYuanNum=12, mMode=0\n", 12, 0},
      {"null values", "local:\n  mode: ~\n  huiyuanNum:\n",
       "88888888 HandleText(), mSetHuiYuanNum=0, mMode=0\n", 30, 0},
      {"empty file", "", "88888888 HandleText(), mSetHuiYuanNum=0, mMode=0\n", 30, 0},
      {"local not a mapping", "local: 5\n", "88888888 HandleText(), mSetHuiYuanNum=0, mMode=0\n", 30, 0},
      {"not a mapping", "- local\n", "88888888 HandleText(), mSetHuiYuanNum=0, mMode=0\n", 30, 0},
      {"not YAML", "local:\n  mode: [1\n", "88888888 HandleText(), mSetHuiYuanNum=0, mMode=0\n", 30, 0},
      {"large quota", "local:\n  mode: 1\n  huiyuanNum: 3000000000\n",
       "88888888 HandleText(), mSetHuiYuanNum=3000000000, mMode=1\n", 3000000000, 1},
  };
  for (const auto& c : cases) {
    // Without a new state the second case would still see the first one's values, since both calls
    // below would find the load already done.
    local_.emplace();
    std::filesystem::remove("server-dev.yaml");
    if (c.file) dir_.Write("server-dev.yaml", *c.file);

    test::StdoutCapture out;
    EnsureLocalConfig();
    EnsureLocalConfig();  // loaded: nothing more happens
    std::string text = out.Stop();

    EXPECT_EQ(text, c.line) << c.name;
    EXPECT_EQ(mSetHuiYuanNum->load(), c.quota) << c.name;
    EXPECT_EQ(mMode->load(), c.mode) << c.name;
    // The election engine reads the same file the same way.
    election_.emplace();
    EXPECT_EQ(logic::GetMaxMaster(""), c.quota) << c.name;
  }
}

// A quota of -3 is kept, unlike 0, which becomes 30. Two calls must still give one load line and
// one mention of "negative".
TEST_F(LocalConfigLoad, NegativeQuotaStaysAndIsReportedOnce) {
  dir_.Write("server-dev.yaml", "local:\n  mode: 1\n  huiyuanNum: -3\n");
  test::StdoutCapture out;
  EnsureLocalConfig();
  EnsureLocalConfig();
  std::string text = out.Stop();

  EXPECT_EQ(mSetHuiYuanNum->load(), -3);
  EXPECT_EQ(mMode->load(), 1);
  EXPECT_EQ(test::CountOf(text, "88888888 HandleText(), mSetHuiYuanNum=-3, mMode=1\n"), 1u) << text;
  EXPECT_EQ(test::CountOf(text, "negative"), 1u) << text;
}

TEST_F(LocalConfigLoad, LaterFileChangesHaveNoEffect) {
  dir_.Write("server-dev.yaml", "local:\n  mode: 1\n  huiyuanNum: 5\n");
  test::StdoutCapture out;
  EnsureLocalConfig();
  // Write truncates, so the file now really holds 9 and 0; the second call must not pick them up.
  dir_.Write("server-dev.yaml", "local:\n  mode: 0\n  huiyuanNum: 9\n");
  EnsureLocalConfig();
  std::string text = out.Stop();

  EXPECT_EQ(text, "88888888 HandleText(), mSetHuiYuanNum=5, mMode=1\n");
  EXPECT_EQ(mSetHuiYuanNum->load(), 5);
  EXPECT_EQ(mMode->load(), 1);
}

// Reports arriving together: one loads, the others wait and then see what it loaded.
TEST_F(LocalConfigLoad, ConcurrentFirstReportsLoadOnce) {
  dir_.Write("server-dev.yaml", "local:\n  mode: 1\n  huiyuanNum: 5\n");
  constexpr int kThreads = 16;
  // Holds every thread until all 16 have arrived, so the first calls overlap instead of running
  // one after another.
  std::latch start(kThreads);
  std::vector<int64_t> seen_quota(kThreads), seen_mode(kThreads);

  test::StdoutCapture out;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      EnsureLocalConfig();
      // Read straight after the thread's own call: one that returned before the load had finished
      // could record values other than 5 and 1. Each thread writes its own element, so the vectors
      // need no lock.
      seen_quota[i] = mSetHuiYuanNum->load();
      seen_mode[i] = mMode->load();
    });
  }
  for (auto& t : threads) t.join();
  std::string text = out.Stop();

  EXPECT_EQ(text, "88888888 HandleText(), mSetHuiYuanNum=5, mMode=1\n");
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(seen_quota[i], 5) << i;
    EXPECT_EQ(seen_mode[i], 1) << i;
  }
}

}  // namespace
}  // namespace kiv::server
