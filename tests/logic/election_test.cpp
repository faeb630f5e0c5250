// The election's decisions without a store: tables of master lists, records and candidates.
#include "logic/election.h"
#include "logic/scored_record.h"

#include <gtest/gtest.h>

namespace kiv::logic::election {
namespace {

using model::NodePublish;
using Fds = std::vector<std::string>;

// Runs the decisions behind the master election on plain lists and records, with no Redis. Admit
// handles one arriving node, Depart one leaving, and Reselection weighs the current masters
// against ranked candidates in steps: constructor, AddCandidates, then Decide. Each hands back its
// decision as data, so the tests compare whole results.
class ElectionCore : public ::testing::Test {
 protected:
  void SetUp() override { model::InitNodeTypeWeight(); }

  static model::Node Record(const std::string& fd, int64_t score, const std::string& gid = "g") {
    return test::ScoredRecord(fd, score, gid);
  }
};

TEST_F(ElectionCore, AdmissionConfirmsAdmitsAndRefuses) {
  // list is filled just for kAdmitted, with the newcomer at the end. Being listed is decided
  // first, then room: with two masters and a quota of 2 a third node gets kFull, as does an
  // unlisted node when the quota is 0 or negative.
  struct C {
    Fds masters;
    std::string fd;
    int64_t quota;
    Admission::Outcome outcome;
    Fds list;
  };
  const C cases[] = {
      {{"a:1", "b:2"}, "b:2", 2, Admission::kConfirmed, {}},
      {{"a:1", "b:2"}, "b:2", 0, Admission::kConfirmed, {}},  // listed wins over any quota
      {{"a:1"}, "b:2", 2, Admission::kAdmitted, {"a:1", "b:2"}},
      {{}, "b:2", 1, Admission::kAdmitted, {"b:2"}},
      {{"a:1", "b:2"}, "c:3", 2, Admission::kFull, {}},
      {{"a:1", "b:2", "x:9"}, "c:3", 2, Admission::kFull, {}},  // over the quota already
      {{}, "c:3", 0, Admission::kFull, {}},
      {{}, "c:3", -3, Admission::kFull, {}},
  };
  for (const auto& c : cases) {
    Admission a = Admit(c.masters, c.fd, c.quota);
    EXPECT_EQ(a.outcome, c.outcome) << c.fd << " q=" << c.quota;
    EXPECT_EQ(a.list, c.list) << c.fd << " q=" << c.quota;
  }
}

TEST_F(ElectionCore, DepartureKeepsTheOthersInOrder) {
  EXPECT_EQ(Depart({"a:1", "b:2", "c:3"}, "b:2").rest, (Fds{"a:1", "c:3"}));
  EXPECT_TRUE(Depart({"a:1"}, "a:1").listed);
  // An only master leaving gives listed with an empty rest, which is not the same as a node that
  // was not listed.
  EXPECT_TRUE(Depart({"a:1"}, "a:1").rest.empty());
  EXPECT_FALSE(Depart({"a:1"}, "z:9").listed);
}

TEST_F(ElectionCore, ReselectionTable) {
  // master_records and records may be shorter than the address lists; an address without a record
  // has vanished. list stays empty when write is false. In announce, Level 1 is a new master and 2
  // a dropped one; masters that stay are not named, nor are vanished ones.
  struct C {
    std::string name;
    Fds masters;
    std::vector<model::Node> master_records;
    Fds ids;
    std::vector<model::Node> records;
    int64_t quota;
    bool write;
    Fds list;
    std::vector<NodePublish> announce;
    Fds removals;
  };
  // A sitting master counts one point more than its score: 1000 becomes 1001, which ties with a
  // candidate of 1001 and wins, but loses to 1002. In the quota cut row 801, 901 and 950 compete
  // for two places, so m:1 goes.
  const C cases[] = {
      {"empty list: every candidate in rank order",
       {},
       {},
       {"h:1", "h:2", "h:3"},
       {Record("h:1", 900), Record("h:2", 899), Record("h:3", 898)},
       30,
       true,
       {"h:1", "h:2", "h:3"},
       {{"h:1", 1}, {"h:2", 1}, {"h:3", 1}},
       {}},
      {"tie within one point keeps the master",
       {"m:1"},
       {Record("m:1", 1000)},
       {"c:2", "m:1"},
       {Record("c:2", 1001), Record("m:1", 1000)},
       1,
       false,
       {},
       {},
       {}},
      {"two points preempt",
       {"m:1"},
       {Record("m:1", 1000)},
       {"c:2", "m:1"},
       {Record("c:2", 1002), Record("m:1", 1000)},
       1,
       true,
       {"c:2"},
       {{"c:2", 1}, {"m:1", 2}},
       {}},
      {"equal adjusted scores keep masters first, then rank order",
       {"m:1", "m:2"},
       {Record("m:1", 900), Record("m:2", 900)},
       {"c:3", "c:4"},
       {Record("c:3", 901), Record("c:4", 901)},
       3,
       true,
       {"m:1", "m:2", "c:3"},
       {{"c:3", 1}},
       {}},
      {"strangers and vanished masters leave the rank set",
       {"gone:3", "keep:1"},
       {Record("keep:1", 900)},
       {"gone:3", "other:2", "keep:1"},
       {Record("other:2", 950, "elsewhere"), Record("keep:1", 900)},
       30,
       true,
       {"keep:1"},
       {},
       {"gone:3", "gone:3", "other:2"}},  // once per step that found it
      {"a master now of another group is cut and told so",
       {"mv:1", "a:2"},
       {Record("mv:1", 900, "elsewhere"), Record("a:2", 800)},
       {"b:3"},
       {Record("b:3", 850)},
       30,
       true,
       {"a:2", "b:3"},
       {{"b:3", 1}, {"mv:1", 2}},
       {"mv:1"}},
      {"everything vanished: an empty list, which the store never writes",
       {"a:1"},
       {},
       {"a:1"},
       {},
       30,
       true,
       {},
       {},
       {"a:1", "a:1"}},
      {"nothing changed writes nothing",
       {"a:1"},
       {Record("a:1", 900)},
       {"a:1"},
       {Record("a:1", 900)},
       30,
       false,
       {},
       {},
       {}},
      {"quota cut drops the weakest master",
       {"m:1", "m:2"},
       {Record("m:1", 800), Record("m:2", 900)},
       {"c:3"},
       {Record("c:3", 950)},
       2,
       true,
       {"c:3", "m:2"},
       {{"c:3", 1}, {"m:1", 2}},
       {}},
      {"zero quota admits nobody",
       {"m:1"},
       {Record("m:1", 800)},
       {"c:3"},
       {Record("c:3", 950)},
       0,
       false,
       {},
       {},
       {}},
      {"negative quota admits nobody", {}, {}, {"c:3"}, {Record("c:3", 950)}, -5, false, {}, {}, {}},
  };
  for (const auto& c : cases) {
    Reselection r("g:p1", c.masters, c.master_records);
    // Taking empties the collected removals, so those found among the masters and those found
    // among the candidates can be joined without repeats: gone:3 is found once in each step and
    // appears twice, not more.
    Fds removals = r.TakeRankRemovals();
    r.AddCandidates(c.ids, c.records);
    for (auto& f : r.TakeRankRemovals()) removals.push_back(f);
    auto plan = r.Decide(c.quota);
    EXPECT_EQ(plan.write, c.write) << c.name;
    EXPECT_EQ(plan.list, c.list) << c.name;
    EXPECT_EQ(plan.announce, c.announce) << c.name;
    EXPECT_EQ(removals, c.removals) << c.name;
  }
}

}  // namespace
}  // namespace kiv::logic::election
