// The pieces of the Cluster client that need no server: which slot a key lives in, which key of a
// command routes it, how an MGET over several slots is split and put back together, and what a
// redirection error says.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/error.h"
#include "common/db/redis.h"

namespace kiv::db::detail {

inline constexpr size_t kClusterSlots = 16384;

// CRC16 (XMODEM: polynomial 0x1021, initial value 0, no reflection), as the cluster hashes keys.
uint16_t Crc16(std::string_view data);

// The slot of key: the CRC16 of its hash tag (what lies between the first '{' and the first '}' after it,
// when that is not empty) or of the whole key, modulo 16384.
uint16_t KeySlot(std::string_view key);

// The slot a command is routed by: that of its first key, or of the channel for PUBLISH; none for
// commands without a key (PING, INFO, SCAN, ...), which may go to any node.
std::optional<uint16_t> CommandSlot(const std::vector<std::string>& args);

// The keys of an MGET grouped by slot, groups in the order of their first key; indexes are positions
// among the keys (not the arguments).
struct SlotGroup {
  uint16_t slot = 0;
  std::vector<size_t> indexes;
};
std::vector<SlotGroup> GroupBySlot(std::span<const std::string> keys);

// The MGET of one group: "MGET" and its keys in their order.
std::vector<std::string> GroupCommand(std::span<const std::string> keys, const SlotGroup& group);

// The reply of the whole MGET from the replies of its groups (same order as groups): each group's
// values go back to their keys' positions. The first group that failed fails the whole command; a
// group reply that is not an array of as many values as keys is a protocol error.
Result<Reply> AssembleMget(size_t key_count, const std::vector<SlotGroup>& groups,
                           std::vector<Result<Reply>> replies);

// A cluster's redirection, read from a command's error text ("MOVED 3999 127.0.0.1:6381",
// "ASK 3999 127.0.0.1:6381", "TRYAGAIN ...").
struct Redirect {
  enum class Kind { kNone, kMoved, kAsk, kTryAgain };
  Kind kind = Kind::kNone;
  uint16_t slot = 0;
  std::string host;  // host:port, IPv6 in brackets
};
Redirect ParseRedirect(std::string_view error_text);

}  // namespace kiv::db::detail
