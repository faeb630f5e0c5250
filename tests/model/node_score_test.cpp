// Node classes, partitions, groups and the ranking score.
#include <gtest/gtest.h>

#include <climits>

#include "model/node.h"

namespace kiv::model {
namespace {

class NodeScore : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite. The scores depend on this table, and a class
  // without an entry counts as weight 0.
  static void SetUpTestSuite() { InitNodeTypeWeight(); }
};

TEST_F(NodeScore, WeightTableHoldsTheFiveClasses) {
  const std::map<NodeType, int64_t> want = {{1, 2}, {2, 3}, {3, 4}, {4, 5}, {5, 1}};
  EXPECT_EQ(NodeTypeWeight, want);
}

// Only report 17 leads to part p1. Codes outside 14 to 18 give the unknown class but still p2, so
// the part is never left empty.
TEST_F(NodeScore, ReportTypeGivesClassAndPart) {
  struct C {
    int32_t report;
    NodeType type;
    const char* part;
  };
  const C cases[] = {
      {14, NodeTypeNoLimit, "p2"},
      {15, NodeTypeNoLimit, "p2"},
      {16, NodeTypeIpLimit, "p2"},
      {17, NodeTypePortLimit, "p1"},
      {18, NodeTypeSymmetry, "p2"},
      {0, NodeTypeUnknown, "p2"},
      {13, NodeTypeUnknown, "p2"},
      {19, NodeTypeUnknown, "p2"},
      {-1, NodeTypeUnknown, "p2"},
      {1, NodeTypeUnknown, "p2"},
      {INT32_MIN, NodeTypeUnknown, "p2"},
      {INT32_MAX, NodeTypeUnknown, "p2"},
      // Only the low byte matching would be a fault: 256 + 17 is not 17.
      {273, NodeTypeUnknown, "p2"},
  };
  for (const auto& c : cases) {
    Node n;
    n.Type = 9;  // both fields are always overwritten
    n.Part = "stale";
    n.SetNodeTypeAndPart(c.report);
    EXPECT_EQ(int(n.Type), int(c.type)) << c.report;
    EXPECT_EQ(n.Part, c.part) << c.report;
  }
}

// The score is (weight << 8) | (Pn / 10). Class 4 has weight 5, so Pn 1000 gives 1280 | 100 =
// 1380. Up to Pn 2559 the tenths stay within the low 8 bits and the class decides first; above
// that they reach the weight bits. Small negative tenths have all their high bits set, so the
// weight vanishes and the score stays negative.
TEST_F(NodeScore, ScoreIsWeightShiftedOrPnTenths) {
  struct C {
    NodeType type;
    int64_t pn;
    int64_t score;
  };
  const C cases[] = {
      {4, 1000, 1380},
      {4, 0, 1280},
      {3, 2559, 1279},
      {3, 2560, 1280},  // same as class 4 with Pn 0
      {3, 5000, 1524},  // 500 sets bit 8 of the weight field: 1024 | 500
      {5, 7, 256},
      {2, -9, 768},  // -9 / 10 truncates to 0
      {1, -15, -1},  // -15 / 10 is -1, and -1 OR anything is -1
      {4, -15, -1},
      {1, -25, -2},
      {4, 10, 1281},
      {0, 100, 10},  // class outside the table: weight 0
      {6, 100, 10},
      {9, -100, -10},
      {3, 10000000000, 1000001024},  // 10^9 has bit 10 clear: the OR adds 4 << 8
      {4, INT64_MAX, (5 << 8) | (INT64_MAX / 10)},
      {4, INT64_MIN, (5 << 8) | (INT64_MIN / 10)},
  };
  for (const auto& c : cases) {
    Node n;
    n.Type = c.type;
    n.Pn = c.pn;
    n.StartAt = 1700000000;  // does not enter the score
    EXPECT_EQ(n.GetScore(), c.score) << "type " << int(c.type) << " pn " << c.pn;
    // NodeWeight must yield the same number as the record, or the two would rank a node
    // differently.
    EXPECT_EQ((NodeWeight{0, c.pn, c.type}.GetWeight()), c.score);
  }
}

// The group's text is Gid and Part alone; Isp and Type are carried in the index but do not
// separate groups.
TEST_F(NodeScore, GroupAndIndex) {
  Node n;
  n.Gid = "g7";
  n.Isp = 2;
  n.SetNodeTypeAndPart(17);
  NodeIndex idx = n.GetNodeIndex();
  EXPECT_EQ(idx.Gid, "g7");
  EXPECT_EQ(idx.Isp, 2);
  EXPECT_EQ(idx.Type, NodeTypePortLimit);
  EXPECT_EQ(idx.Part, "p1");
  EXPECT_EQ(idx.String(), "g7:p1");

  Node empty;
  empty.SetNodeTypeAndPart(0);
  EXPECT_EQ(empty.GetNodeIndex().String(), ":p2");
  // Colons in the Gid are not escaped, so only the last colon marks where the part begins.
  EXPECT_EQ((NodeIndex{"a:b", 0, 0, "p2"}.String()), "a:b:p2");
}

// Two conditions must hold together: the class that report 16 gives, and a group text equal to the
// node's own.
TEST_F(NodeScore, CanMasterOnlyClassThreeInItsOwnGroup) {
  for (int32_t report : {14, 15, 16, 17, 18, 0}) {
    Node n;
    n.Gid = "g";
    n.SetNodeTypeAndPart(report);
    std::string own = n.GetNodeIndex().String();
    EXPECT_EQ(n.CanMaster(own), report == 16) << report;
    // The same Gid with the other part: report 17 sits in g:p1 and is asked about g:p2, the rest
    // the other way round.
    EXPECT_FALSE(n.CanMaster(own == "g:p2" ? "g:p1" : "g:p2")) << report;
    EXPECT_FALSE(n.CanMaster("h:p2")) << report;
    EXPECT_FALSE(n.CanMaster("")) << report;
  }
}

}  // namespace
}  // namespace kiv::model
