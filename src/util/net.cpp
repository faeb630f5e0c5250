#include "util/net.h"

#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>

#include "util/log.h"

namespace kiv::util {
namespace {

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

// One netlink dump of the address table: the same list, in the same order, as getifaddrs gives, at about
// half its cost (getifaddrs also dumps the link table, for names and flags that are not needed here).
Result<std::vector<InterfaceAddr>> InterfaceAddrs() {
  Result<std::vector<InterfaceAddr>> out;
  auto fail = [&](const char* step) {
    out.err =
        Error(std::string("route ip+net: netlink ") + step + ": " + std::system_category().message(errno));
    out.value.clear();
    return out;
  };
  int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return fail("socket");
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  struct {
    nlmsghdr nh;
    ifaddrmsg ifa;
  } req{};
  req.nh.nlmsg_len = sizeof req;
  req.nh.nlmsg_type = RTM_GETADDR;
  req.nh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  req.nh.nlmsg_seq = 1;
  req.ifa.ifa_family = AF_UNSPEC;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, &req, sizeof req, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    return fail("send");
  }
  alignas(nlmsghdr) char buf[32768];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("recv");
    }
    size_t left = size_t(n);
    for (auto* nh = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(nh, left); nh = NLMSG_NEXT(nh, left)) {
      if (nh->nlmsg_type == NLMSG_DONE) return out;
      if (nh->nlmsg_type == NLMSG_ERROR) {
        errno = -reinterpret_cast<nlmsgerr*>(NLMSG_DATA(nh))->error;
        return fail("dump");
      }
      if (nh->nlmsg_type != RTM_NEWADDR) continue;
      auto* ifa = reinterpret_cast<ifaddrmsg*>(NLMSG_DATA(nh));
      size_t len = ifa->ifa_family == AF_INET ? 4 : ifa->ifa_family == AF_INET6 ? 16 : 0;
      if (len == 0) continue;
      // The local address where there is one: on a point-to-point link IFA_ADDRESS is the peer's.
      const uint8_t* address = nullptr;
      const uint8_t* local = nullptr;
      int attrs_len = int(IFA_PAYLOAD(nh));
      for (auto* rta = IFA_RTA(ifa); RTA_OK(rta, attrs_len); rta = RTA_NEXT(rta, attrs_len)) {
        if (RTA_PAYLOAD(rta) < len) continue;
        if (rta->rta_type == IFA_ADDRESS) address = static_cast<const uint8_t*>(RTA_DATA(rta));
        if (rta->rta_type == IFA_LOCAL) local = static_cast<const uint8_t*>(RTA_DATA(rta));
      }
      const uint8_t* ip = local ? local : address;
      if (ip == nullptr) continue;
      out.value.push_back(InterfaceAddr{std::vector<uint8_t>(ip, ip + len), int(ifa->ifa_prefixlen)});
    }
  }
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

namespace {

// The outcome of one listing, kept per thread together with a netlink socket that has joined the kernel's
// address-change groups. The kernel queues a change notice on that socket before the call that changed
// an address returns, so draining it tells whether the table may differ from the last listing (a dump
// costs ~16 µs, and the node address is asked for on every report and every delivery). The socket is
// drained at most once per kRecheck on a thread: an empty receive is a system call (~1.5 µs, two per
// report), and an address change is an operator's act that no node can tell from one a millisecond
// later. So a call made kRecheck or more after a change has returned always sees it. Without the socket
// every call lists.
class AddressWatch {
 public:
  static constexpr std::chrono::nanoseconds kRecheck = std::chrono::milliseconds(1);

  struct Listing {
    Result<std::vector<InterfaceAddr>> addrs;
    std::optional<std::string> ip;  // FirstNodeIp of addrs, made once per listing
  };

  AddressWatch() {
    fd_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (fd_ < 0) return;
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_groups = RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~AddressWatch() {
    if (fd_ >= 0) ::close(fd_);
  }
  AddressWatch(const AddressWatch&) = delete;
  AddressWatch& operator=(const AddressWatch&) = delete;

  // The listing to answer from; lists again when a change was noticed or the last listing failed.
  const Listing& Current() {
    auto now = std::chrono::steady_clock::now();
    bool fresh = last_ && last_->addrs.Ok() && fd_ >= 0;
    if (fresh && now - drained_at_ < kRecheck) return *last_;
    // The time is taken before the drain: a change that returned before it is among the notices drained.
    drained_at_ = now;
    if (!Unchanged() || !fresh) {
      Listing l{InterfaceAddrs(), std::nullopt};
      if (l.addrs.Ok()) l.ip = FirstNodeIp(l.addrs.value);
      last_ = std::move(l);
    }
    return *last_;
  }

 private:
  // Drains the change notices; true only when none was queued and none was lost.
  bool Unchanged() {
    if (fd_ < 0) return false;
    bool unchanged = true;
    alignas(nlmsghdr) char buf[8192];
    for (;;) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        unchanged = false;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      // EAGAIN: drained. ENOBUFS: notices were dropped, so the table may have changed unseen.
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) unchanged = false;
      return unchanged;
    }
  }

  int fd_ = -1;
  std::chrono::steady_clock::time_point drained_at_{};
  std::optional<Listing> last_;
};

}  // namespace

std::string GetNodeIp() {
  thread_local AddressWatch watch;
  const auto& listing = watch.Current();
  if (!listing.addrs.Ok()) {
    Glog().Errorw("[GetNodeIp]error", "error", listing.addrs.err);
    return "";
  }
  if (listing.ip) return *listing.ip;
  Glog().Error("[GetNodeIp]get ip empty, addrs:" + FormatAddrList(listing.addrs.value));
  return "";
}

}  // namespace kiv::util
