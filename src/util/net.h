// The node address: the text form of this host's first non-loopback IPv4 address, which begins the
// connection address of every connection this instance holds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/base/error.h"

namespace kiv::util {

// One address of a network interface: 4 or 16 bytes, and the length of its network prefix.
struct InterfaceAddr {
  std::vector<uint8_t> ip;
  int prefix = 0;

  // 10.1.2.3/8, ::1/128
  std::string String() const;
};

// The addresses of all interfaces, in the order the operating system lists them.
Result<std::vector<InterfaceAddr>> InterfaceAddrs();

// The first address that is IPv4 (4 bytes, or 16 in the IPv4-mapped form) and not in 127.0.0.0/8, in
// dotted-decimal form; nullopt when there is none.
std::optional<std::string> FirstNodeIp(const std::vector<InterfaceAddr>& addrs);

// [127.0.0.1/8 ::1/128]
std::string FormatAddrList(const std::vector<InterfaceAddr>& addrs);

// The node address as the interface table stands (a change is seen by every call made a millisecond or
// more after the change returned); the empty text (and an Error entry on Glog, on every such call) when the
// addresses cannot be listed or none qualifies.
std::string GetNodeIp();

}  // namespace kiv::util
