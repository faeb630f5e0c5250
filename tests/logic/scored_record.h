// Node records of a known score, for the election's tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "model/node.h"

namespace kiv::test {

// A record of group gid:p1 (class 2, weight 3) whose score is exactly `score` (768..1023). The weight
// table must be filled (model::InitNodeTypeWeight).
inline model::Node ScoredRecord(const std::string& fd, int64_t score, const std::string& gid = "g") {
  model::Node n;
  n.Id = "id-" + fd;
  n.Gid = gid;
  n.SetNodeTypeAndPart(17);
  n.Pn = (score - 768) * 10;
  n.Fd = fd;
  EXPECT_EQ(n.GetScore(), score);
  return n;
}

}  // namespace kiv::test
