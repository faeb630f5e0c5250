// The election's records: the node record built from each report, its class, partition, group and
// ranking score, the per-connection election result, and the JSON forms stored in Redis and sent.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/error.h"

namespace kiv::model {

using NodeType = uint8_t;
inline constexpr NodeType NodeTypeSymmetry = 1;
inline constexpr NodeType NodeTypePortLimit = 2;
inline constexpr NodeType NodeTypeIpLimit = 3;
inline constexpr NodeType NodeTypeNoLimit = 4;
inline constexpr NodeType NodeTypeUnknown = 5;

using NodePart = std::string;
inline const NodePart NodePartP1 = "p1";
inline const NodePart NodePartP2 = "p2";

using NodeLevel = uint8_t;
inline constexpr NodeLevel NodeLevelMaster = 1;
inline constexpr NodeLevel NodeLevelSlave = 2;

// Filled once at start-up (InitNodeTypeWeight), read without a lock afterwards.
extern std::map<NodeType, int64_t> NodeTypeWeight;
void InitNodeTypeWeight();

struct NodeIndex {
  std::string Gid;
  int64_t Isp = 0;
  NodeType Type = 0;
  NodePart Part;

  // The group string Gid + ":" + Part.
  std::string String() const;
};

struct NodeWeight {
  int64_t StartAt = 0;
  int64_t Pn = 0;
  NodeType Type = 0;

  // (weight << 8) | (Pn / 10) on 64-bit two's-complement values; stored scores depend on this exact form.
  int64_t GetWeight() const;
};

struct Node {
  std::string Id;
  NodeType Type = 0;
  NodePart Part;
  int64_t StartAt = 0;
  std::string Gid;
  int64_t Isp = 0;
  int64_t Pn = 0;
  std::string Fd;

  void SetNodeTypeAndPart(int32_t nodeType);
  int64_t GetScore() const;
  NodeIndex GetNodeIndex() const;
  bool CanMaster(std::string_view oldGroup) const;
  // The JSON form: all eight fields, declaration order, <>& escaped.
  Result<std::string> MarshalBinary() const;
  Error UnmarshalBinary(std::string_view data);
  // {Id:n-41 Type:3 Part:p2 StartAt:1700000000 Gid:g7 Isp:2 Pn:800 Fd:10.1.2.3:57}
  std::string DebugString() const;

  friend bool operator==(const Node&, const Node&) = default;
};

struct NodePublish {
  std::string Fd;
  NodeLevel Level = 0;

  friend bool operator==(const NodePublish&, const NodePublish&) = default;
};

// [{"Fd":"10.1.2.3:57","Level":1},...]
std::string EncodeNodePublishList(const std::vector<NodePublish>& nps);
// Decodes as far as the text allows: the entries before a syntax fault survive, and an entry that is not
// an object or holds a member of the wrong type is left out. err set when the text is bad.
Result<std::vector<NodePublish>> DecodeNodePublishList(std::string_view text);
// {"key":"master","value":{"Fd":"10.1.2.3:57","Level":1}}; key "slave" for 2, "unknown" otherwise.
std::string EncodeRoleMessage(const NodePublish& np);

// Master list: ["10.1.2.3:57","10.1.2.9:12"].
std::string EncodeStringList(const std::vector<std::string>& list);
Result<std::vector<std::string>> DecodeStringList(std::string_view text);

}  // namespace kiv::model
