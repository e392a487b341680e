/*
 * Answers two questions about the host's network: which local address the system would use towards
 * an IPv4 destination, and which interfaces exist with their addresses. The first lets the kernel
 * choose by connecting a datagram socket and reading back its own end; the second groups the
 * system's flat address list by interface name. Both turn addresses into text through the same
 * helper.
 */
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <map>
#include <string>

#include "platform/network_interfaces.h"

namespace quorvel {

namespace {

std::string ipText(const sockaddr* sa) {
  // Starts zeroed, so another address family or a failed conversion gives an empty string. The
  // IPv6 length also fits IPv4.
  char buf[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, buf, sizeof buf);
  } else if (sa->sa_family == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, buf, sizeof buf);
  }
  return buf;
}

class LinuxNetworkInterfaces : public NetworkInterfaces {
 public:
  // connect() on a UDP socket only picks a route and a source address; it
  // never waits on the network, so the limit holds by itself.
  std::string localAddressTowards(const std::string& hostPort, std::chrono::milliseconds) override {
    auto colon = hostPort.rfind(':');
    if (colon == std::string::npos) return {};
    std::uint16_t port = 0;
    const char* digits = hostPort.data() + colon + 1;
    // Port 70000 fails as out of range, and "80x" stops before the end, so both give an empty
    // result.
    auto [end, ec] = std::from_chars(digits, hostPort.data() + hostPort.size(), port);
    if (ec != std::errc() || end != hostPort.data() + hostPort.size()) return {};
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    // Accepts dotted IPv4 only; host names are not resolved here.
    if (::inet_pton(AF_INET, hostPort.substr(0, colon).c_str(), &to.sin_addr) != 1) return {};
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return {};
    std::string out;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
      sockaddr_storage local{};
      socklen_t len = sizeof local;
      if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0)
        out = ipText(reinterpret_cast<sockaddr*>(&local));
    }
    ::close(fd);
    return out;
  }

  // Appends to out without clearing it; on failure out is untouched.
  bool list(std::vector<NetworkInterface>& out) override {
    ifaddrs* all = nullptr;
    if (::getifaddrs(&all) != 0) return false;
    std::map<std::string, std::size_t> index;
    for (ifaddrs* it = all; it; it = it->ifa_next) {
      if (!it->ifa_name) continue;
      // getifaddrs repeats a name for each address. The map keeps positions, not pointers, because
      // push_back may move the elements.
      auto [pos, fresh] = index.try_emplace(it->ifa_name, out.size());
      if (fresh) {
        NetworkInterface ni;
        ni.name = it->ifa_name;
        ni.up = (it->ifa_flags & IFF_UP) != 0;
        ni.loopback = (it->ifa_flags & IFF_LOOPBACK) != 0;
        ni.pointToPoint = (it->ifa_flags & IFF_POINTOPOINT) != 0;
        out.push_back(std::move(ni));
      }
      // An entry may have no address or a link-layer one; its interface is still listed.
      if (it->ifa_addr && (it->ifa_addr->sa_family == AF_INET || it->ifa_addr->sa_family == AF_INET6))
        out[pos->second].addresses.push_back({ipText(it->ifa_addr)});
    }
    ::freeifaddrs(all);
    return true;
  }
};

}  // namespace

NetworkInterfaces& systemNetworkInterfaces() {
  static LinuxNetworkInterfaces instance;
  return instance;
}

}  // namespace quorvel
