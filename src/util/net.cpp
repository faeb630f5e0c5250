#include "util/net.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <bit>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "util/log.h"

namespace kiv::util {
namespace {

int PrefixLength(const sockaddr* mask) {
  if (mask == nullptr) return 0;
  const uint8_t* bytes = nullptr;
  size_t n = 0;
  if (mask->sa_family == AF_INET) {
    bytes = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr);
    n = 4;
  } else if (mask->sa_family == AF_INET6) {
    bytes = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr);
    n = 16;
  }
  int bits = 0;
  for (size_t i = 0; i < n; ++i) bits += std::popcount(bytes[i]);
  return bits;
}

bool IsV4Mapped(const std::vector<uint8_t>& ip) {
  if (ip.size() != 16) return false;
  for (int i = 0; i < 10; ++i) {
    if (ip[i] != 0) return false;
  }
  return ip[10] == 0xFF && ip[11] == 0xFF;
}

std::string Dotted(const uint8_t* b) {
  return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
         std::to_string(b[3]);
}

}  // namespace

std::string InterfaceAddr::String() const {
  std::string text;
  if (ip.size() == 4) {
    text = Dotted(ip.data());
  } else if (ip.size() == 16) {
    char buf[INET6_ADDRSTRLEN];
    if (inet_ntop(AF_INET6, ip.data(), buf, sizeof buf) != nullptr) text = buf;
  }
  return text + "/" + std::to_string(prefix);
}

Result<std::vector<InterfaceAddr>> InterfaceAddrs() {
  Result<std::vector<InterfaceAddr>> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    out.err = Error("route ip+net: " + std::system_category().message(errno));
    return out;
  }
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_addr == nullptr) continue;
    InterfaceAddr ia;
    if (a->ifa_addr->sa_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
      const auto* b = reinterpret_cast<const uint8_t*>(&sin->sin_addr);
      ia.ip.assign(b, b + 4);
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
      const auto* b = reinterpret_cast<const uint8_t*>(&sin6->sin6_addr);
      ia.ip.assign(b, b + 16);
    } else {
      continue;
    }
    ia.prefix = PrefixLength(a->ifa_netmask);
    out.value.push_back(std::move(ia));
  }
  freeifaddrs(list);
  return out;
}

std::optional<std::string> FirstNodeIp(const std::vector<InterfaceAddr>& addrs) {
  for (const auto& a : addrs) {
    const uint8_t* v4 = nullptr;
    if (a.ip.size() == 4)
      v4 = a.ip.data();
    else if (IsV4Mapped(a.ip))
      v4 = a.ip.data() + 12;
    if (v4 == nullptr || v4[0] == 127) continue;
    return Dotted(v4);
  }
  return std::nullopt;
}

std::string FormatAddrList(const std::vector<InterfaceAddr>& addrs) {
  std::string s = "[";
  for (size_t i = 0; i < addrs.size(); ++i) {
    if (i > 0) s.push_back(' ');
    s += addrs[i].String();
  }
  s.push_back(']');
  return s;
}

std::string GetNodeIp() {
  auto addrs = InterfaceAddrs();
  if (!addrs.Ok()) {
    Glog().Errorw("[GetNodeIp]error", "error", addrs.err);
    return "";
  }
  if (auto ip = FirstNodeIp(addrs.value)) return *ip;
  Glog().Error("[GetNodeIp]get ip empty, addrs:" + FormatAddrList(addrs.value));
  return "";
}

}  // namespace kiv::util
