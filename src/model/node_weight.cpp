// Node classes, partitions and the ranking score that orders candidates for mastership.
#include "model/node.h"

namespace kiv::model {

std::map<NodeType, int64_t> NodeTypeWeight;

void InitNodeTypeWeight() {
  NodeTypeWeight = {
      {NodeTypeNoLimit, 5},  {NodeTypeIpLimit, 4}, {NodeTypePortLimit, 3},
      {NodeTypeSymmetry, 2}, {NodeTypeUnknown, 1},
  };
}

int64_t NodeWeight::GetWeight() const {
  auto it = NodeTypeWeight.find(Type);
  int64_t weight = it == NodeTypeWeight.end() ? 0 : it->second;
  // An OR, not a sum: Pn / 10 outside 0..255 spills into the weight bits, and rank sets already stored
  // hold scores made this way. C++ division truncates toward zero, as the stored scores assume.
  return (weight << 8) | (Pn / 10);
}

void Node::SetNodeTypeAndPart(int32_t nodeType) {
  switch (nodeType) {
    case 14:
    case 15:
      Type = NodeTypeNoLimit;
      Part = NodePartP2;
      break;
    case 16:
      Type = NodeTypeIpLimit;
      Part = NodePartP2;
      break;
    case 17:
      Type = NodeTypePortLimit;
      Part = NodePartP1;
      break;
    case 18:
      Type = NodeTypeSymmetry;
      Part = NodePartP2;
      break;
    default:
      Type = NodeTypeUnknown;
      Part = NodePartP2;
      break;
  }
}

int64_t Node::GetScore() const { return NodeWeight{StartAt, Pn, Type}.GetWeight(); }

}  // namespace kiv::model
