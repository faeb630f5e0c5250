// Local election mode: admission in report order up to the quota, 20-second expiry, and the answers.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "common/base/clock.h"
#include "fixtures/io.h"
#include "logic/fd_index.h"
#include "server/handler.h"
#include "server/handler_capture.h"
#include "server/local.h"
#include "server/service.h"

namespace kiv::server {
namespace {

// Drives mNodeInfos->Report with a clock set by hand and checks who becomes master, the master
// count returned and the records left behind. A report first drops the records of its Gid that are
// more than 20 s old, then counts the masters left, and only then admits or refreshes the sender.
// One test repeats this rule in a simple model and compares it with the table over random reports.
// The LocalConnect tests go one level up, through NewConnect, whose answers run on the event loop
// and need a Drain before their log lines are read.
constexpr int64_t kT0 = 1700000000;

class LocalElection : public ::testing::Test {
 protected:
  void SetUp() override { Clock::SetFixedUnix(kT0); }
  void TearDown() override { Clock::Reset(); }

  static void At(int64_t offset) { Clock::SetFixedUnix(kT0 + offset); }
  static LocalDecision Report(const std::string& gid, const std::string& id, int64_t quota) {
    return mNodeInfos->Report(gid, id, quota);
  }
  // cur is the count after expiry and before this report's own change. A newcomer that gets the
  // first slot therefore sees 0, while a master that reports again is included: with a and b
  // holding both slots, a sees 2.
  static void ExpectDecision(const LocalDecision& d, bool master, int64_t cur, const std::string& what) {
    EXPECT_EQ(d.master, master) << what;
    EXPECT_EQ(d.curMasterCount, cur) << what;
  }

  Service service_;  // an empty group table and registry, settings not loaded, for each test
};

TEST_F(LocalElection, SlotsGoInReportOrderUpToTheQuota) {
  ExpectDecision(Report("g", "a", 2), true, 0, "a first");
  ExpectDecision(Report("g", "b", 2), true, 1, "b second");
  ExpectDecision(Report("g", "c", 2), false, 2, "c third, no slot");
  ExpectDecision(Report("g", "a", 2), true, 2, "a again keeps its slot");
  ExpectDecision(Report("g", "c", 2), false, 2, "c again");
  EXPECT_EQ(mNodeInfos->Find("g", "c")->Master, 0);
  EXPECT_EQ(mNodeInfos->GroupSize("g"), 3u);
}

TEST_F(LocalElection, RecordsExpireOnlyWhenMoreThanTwentySecondsOld) {
  ExpectDecision(Report("g", "a", 1), true, 0, "a master");
  At(20);
  // Expiry is strict: time 0 plus 20 is not below 20, so a stays; at 21 it is, and a goes.
  ExpectDecision(Report("g", "b", 1), false, 1, "a exactly 20 s old still counts");
  ASSERT_TRUE(mNodeInfos->Find("g", "a").has_value());
  At(21);
  // b was only a slave; with a gone the count is 0, below the quota of 1, so its own report
  // promotes it.
  ExpectDecision(Report("g", "b", 1), true, 0, "a removed, the slave takes the slot");
  EXPECT_FALSE(mNodeInfos->Find("g", "a").has_value());
  auto b = mNodeInfos->Find("g", "b");
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->Master, 1);
  EXPECT_EQ(b->reportTime, kT0 + 21);
  EXPECT_EQ(b->Id, "b");
  EXPECT_EQ(b->Gid, "g");
}

TEST_F(LocalElection, ExpiredOwnRecordReentersAsNewcomer) {
  ExpectDecision(Report("g", "b", 1), true, 0, "b master");
  ExpectDecision(Report("g", "a", 1), false, 1, "a slave");
  At(20);
  ExpectDecision(Report("g", "b", 1), true, 1, "b refreshes");

  test::StdoutCapture out;
  At(25);
  LocalDecision d = Report("g", "a", 1);  // a's own record is 25 s old
  std::string text = out.Stop();

  ExpectDecision(d, false, 1, "a removed and re-admitted, but b holds the only slot");
  EXPECT_EQ(mNodeInfos->Find("g", "a")->reportTime, kT0 + 25);
  EXPECT_EQ(test::CountOf(
                text, "88888888 timeout delete Gid=g, delete node  id=a, curMasterCount=1, mSetHuiYuanNum=1"),
            1u)
      << text;
  // find gives npos when the delete line is absent, and npos is never less than another position,
  // so this fails for a missing line as well as for a wrong order.
  EXPECT_LT(text.find("timeout delete"),
            text.find("88888888 Connect node, Gid=g, id=a, curMasterCount=1, mSetHuiYuanNum=1"))
      << text;

  // With the master gone too, the expired node comes back as master.
  At(50);
  // At 50 both are past their limits, b at 20 + 20 = 40 and a at 25 + 20 = 45, so the count is 0.
  ExpectDecision(Report("g", "a", 1), true, 0, "b and a expired, a re-admitted");
}

TEST_F(LocalElection, GroupsAreSeparateAndKeptUntilTheirOwnNextReport) {
  ExpectDecision(Report("g1", "a", 1), true, 0, "a in g1");
  ExpectDecision(Report("g2", "a", 1), true, 0, "same id in g2 is another record");
  ExpectDecision(Report("g1", "b", 1), false, 1, "g1 full");
  At(100);
  // Expiry scans only the reporting Gid: g1's two records, 100 s old, stay until g1 reports.
  ExpectDecision(Report("g2", "c", 1), true, 0, "g2 expired its own records only");
  EXPECT_EQ(mNodeInfos->GroupSize("g1"), 2u);
  EXPECT_EQ(mNodeInfos->GroupSize("g2"), 1u);
}

// 0 < -1 is false, so even an empty group has no slot; the nodes are still recorded, as slaves.
TEST_F(LocalElection, NegativeQuotaAdmitsNobody) {
  ExpectDecision(Report("g", "a", -1), false, 0, "a");
  ExpectDecision(Report("g", "b", -1), false, 0, "b");
  ExpectDecision(Report("g", "a", -1), false, 0, "a again");
  EXPECT_EQ(mNodeInfos->Find("g", "a")->Master, 0);
}

TEST_F(LocalElection, LogLinesOfTheDecision) {
  Report("g7", "x", 2);
  At(15);
  Report("g7", "y", 2);
  test::StdoutCapture out;
  At(40);
  Report("g7", "z", 2);
  std::string text = out.Stop();
  // x (40 s) and y (25 s) are removed; the count after the whole scan is 0.
  EXPECT_EQ(
      test::CountOf(text,
                    "88888888 timeout delete Gid=g7, delete node  id=x, curMasterCount=0, mSetHuiYuanNum=2"),
      1u)
      << text;
  EXPECT_EQ(
      test::CountOf(text,
                    "88888888 timeout delete Gid=g7, delete node  id=y, curMasterCount=0, mSetHuiYuanNum=2"),
      1u)
      << text;
  EXPECT_EQ(test::CountOf(text, "88888888 Connect node, Gid=g7, id=z, curMasterCount=0, mSetHuiYuanNum=2"),
            1u)
      << text;
}

TEST_F(LocalElection, RecordsExpireByTheirOwnTimeWhenTheClockStepsBack) {
  At(100);
  ExpectDecision(Report("g", "a", 2), true, 0, "a at 100");
  At(0);  // the wall clock was set back
  ExpectDecision(Report("g", "b", 2), true, 1, "b at 0, reported after a");
  // In report order a comes before b, so a scan that stopped at the first fresh record would leave
  // b in place.
  At(50);
  // b (0) is more than 20 s old although it reported after a (100), which is not.
  ExpectDecision(Report("g", "c", 2), true, 1, "b removed, a still counts");
  EXPECT_FALSE(mNodeInfos->Find("g", "b").has_value());
  EXPECT_TRUE(mNodeInfos->Find("g", "a").has_value());
  EXPECT_EQ(mNodeInfos->GroupSize("g"), 2u);
}

// The table against the rule as written: every report scans the whole Gid. Random reports over a few Gids
// and Ids, with the clock moving by up to 30 s (now and then backwards), must give the same decisions,
// counts and records.
TEST_F(LocalElection, AgreesWithAFullScanOverRandomReports) {
  struct Rec {
    int64_t master = 0;
    int64_t time = 0;
  };
  std::map<std::string, std::map<std::string, Rec>> model;
  // Expiry comes before the lookup of id, so a sender whose own record is too old is erased and
  // re-enters as a newcomer, with no claim to its former slot.
  auto modelReport = [&](const std::string& gid, const std::string& id, int64_t quota, int64_t now) {
    auto& group = model[gid];
    int64_t cur = 0;
    for (auto it = group.begin(); it != group.end();) {
      if (it->second.time + 20 < now) {
        it = group.erase(it);
      } else {
        cur += it->second.master == 1;
        ++it;
      }
    }
    bool master;
    if (auto it = group.find(id); it != group.end()) {
      // A slot is given but not taken back here: a master stays one even when this report's quota
      // is below cur.
      if (it->second.master == 0 && cur < quota) it->second.master = 1;
      master = it->second.master != 0;
      it->second.time = now;
    } else {
      master = cur < quota;
      group[id] = Rec{master ? 1 : 0, now};
    }
    return LocalDecision{master, cur};
  };

  // The fixed seed gives the same sequence of reports on each run, so the report number in a
  // failure message can be reached again.
  std::mt19937 rng(7);
  int64_t now = 0;
  test::StdoutCapture quiet;  // thousands of log lines
  for (int i = 0; i < 20000; ++i) {
    int step = static_cast<int>(rng() % 100);
    if (step < 10) {
      // About one report in ten moves the clock on by 0 to 30 s and one in a hundred moves it
      // back, so records end up on both sides of the 20 s limit.
      now += static_cast<int64_t>(rng() % 31);
    } else if (step == 10) {
      now -= static_cast<int64_t>(rng() % 31);
    }
    At(now);
    std::string gid = "g" + std::to_string(rng() % 3);
    std::string id = "n" + std::to_string(rng() % 40);
    // Changes from report to report, between 1 and 8, so a group can also hold more masters than
    // the current quota.
    int64_t quota = 1 + static_cast<int64_t>(rng() % 8);
    std::string what = "report " + std::to_string(i) + " " + gid + "/" + id + " at " + std::to_string(now);
    LocalDecision want = modelReport(gid, id, quota, now);
    ExpectDecision(Report(gid, id, quota), want.master, want.curMasterCount, what);
    ASSERT_EQ(mNodeInfos->GroupSize(gid), model[gid].size()) << what;
    auto rec = mNodeInfos->Find(gid, id);
    ASSERT_TRUE(rec.has_value()) << what;
    EXPECT_EQ(rec->Master, model[gid][id].master) << what;
    if (HasFailure()) break;
  }
  (void)quiet.Stop();
}

// NewConnect and its answer task.
class LocalConnect : public LocalElection {
 protected:
  void SetUp() override {
    LocalElection::SetUp();
    // Set directly, so no settings file is needed; one slot makes the first node master and the
    // second a slave.
    mSetHuiYuanNum->store(1);
    mMode->store(1);
  }

  static Node Info(std::string gid, std::string id) {
    Node n;
    n.set_gid(std::move(gid));
    n.set_id(std::move(id));
    n.set_nodetype(17);  // plays no part here
    return n;
  }

  test::IoThread io_;
};

TEST_F(LocalConnect, EmptyGidOrIdIsRefusedUntouched) {
  test::StdoutCapture out;
  EXPECT_EQ(NewConnect(Info("", "a"), 7).Text(), "gid and id can not be empty");
  EXPECT_EQ(NewConnect(Info("g", ""), 7).Text(), "gid and id can not be empty");
  // Gives a wrongly queued answer the chance to log, so that the empty text below also covers the
  // event loop.
  test::Drain();
  std::string text = out.Stop();
  // nullopt, not 0: a refused report doesn't even create its group.
  EXPECT_EQ(mNodeInfos->GroupSize(""), std::nullopt);
  EXPECT_EQ(mNodeInfos->GroupSize("g"), std::nullopt);
  EXPECT_EQ(text, "");
}

TEST_F(LocalConnect, MasterIsAnsweredSlaveIsNot) {
  test::StdoutCapture out;
  EXPECT_TRUE(NewConnect(Info("g", "a"), 7).Ok());
  EXPECT_TRUE(NewConnect(Info("g", "b"), 8).Ok());
  test::Drain();
  std::string text = out.Stop();

  std::string fd7 = logic::GetFDIndex(7);
  std::string fd8 = logic::GetFDIndex(8);
  std::string msg = R"({"key":"master","value":{"Fd":")" + fd7 + R"(","Level":1}})";
  EXPECT_EQ(test::CountOf(text, "88888888 Gid=g, node id=a, curMasterCount=0, mSetHuiYuanNum=1, Fd=" + fd7 +
                                    ", write=" + msg),
            1u)
      << text;
  EXPECT_EQ(test::CountOf(text,
                          "88888888 Gid=g, node id=b set is salve not send return msg, curMasterCount=1, "
                          "mSetHuiYuanNum=1, Fd=" +
                              fd8),
            1u)
      << text;
}

TEST_F(LocalConnect, SameIdOnTwoConnectionsSharesOneRecord) {
  test::StdoutCapture out;
  // The quota of 1 limits records, not connections: 7 and 8 report the same Gid and Id, and both
  // are answered as master.
  EXPECT_TRUE(NewConnect(Info("g", "a"), 7).Ok());
  EXPECT_TRUE(NewConnect(Info("g", "a"), 8).Ok());
  test::Drain();
  std::string text = out.Stop();

  EXPECT_EQ(mNodeInfos->GroupSize("g"), 1u);
  EXPECT_EQ(test::CountOf(text, "88888888 Gid=g, node id=a, curMasterCount=0, mSetHuiYuanNum=1, Fd=" +
                                    logic::GetFDIndex(7) + ", write="),
            1u)
      << text;
  // The second report finds the record already holding the slot.
  EXPECT_EQ(test::CountOf(text, "88888888 Gid=g, node id=a, curMasterCount=1, mSetHuiYuanNum=1, Fd=" +
                                    logic::GetFDIndex(8) + ", write="),
            1u)
      << text;
}

TEST_F(LocalConnect, NegativeQuotaAnswersNobody) {
  // 0 < -2 is false, so a becomes a slave and nothing is written to it.
  mSetHuiYuanNum->store(-2);
  test::StdoutCapture out;
  EXPECT_TRUE(NewConnect(Info("g", "a"), 7).Ok());
  test::Drain();
  std::string text = out.Stop();
  EXPECT_EQ(test::CountOf(text, "write="), 0u) << text;
  EXPECT_EQ(test::CountOf(text,
                          "88888888 Gid=g, node id=a set is salve not send return msg, curMasterCount=0, "
                          "mSetHuiYuanNum=-2"),
            1u)
      << text;
}

}  // namespace
}  // namespace kiv::server
