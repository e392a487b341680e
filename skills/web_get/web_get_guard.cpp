/*
 * Decides whether a connection would reach one of the program's own servers, and refuses it if so.
 * The test has two parts: the address must belong to this computer, and its port must be among
 * those the program listens on at that moment. check makes it on a socket address about to be
 * connected to; checkHostOf looks up the host of a URL and passes each address found through
 * check. IPv4-mapped IPv6 addresses are treated as IPv4 throughout, so both forms give the same
 * verdict.
 */
#include "skills/web_get/web_get_guard.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

#include <fmt/core.h>

#include "base/build_settings.h"
#include "base/url.h"
#include "platform/network_interfaces.h"
#include "skills/road/net_stream.h"

namespace quorvel {
namespace {

// The IPv4 address inside an IPv4-mapped IPv6 one, in network order.
bool mappedIPv4(const in6_addr& a, in_addr& out) {
  if (!IN6_IS_ADDR_V4MAPPED(&a)) return false;
  // The mapped form is ten zero bytes, two 0xff bytes and then the four IPv4 bytes, hence the
  // offset 12.
  std::memcpy(&out, a.s6_addr + 12, sizeof out);
  return true;
}

int portOf(const sockaddr* address) {
  if (address->sa_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(address)->sin_port);
  if (address->sa_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(address)->sin6_port);
  return 0;
}

// The address alone, as the interfaces list writes it (a mapped one as IPv4).
std::string ipText(const sockaddr* address) {
  // Stays empty for a family that is neither IPv4 nor IPv6. INET6_ADDRSTRLEN is long enough for
  // both kinds.
  char buf[INET6_ADDRSTRLEN] = {};
  if (address->sa_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, buf, sizeof buf);
  } else if (address->sa_family == AF_INET6) {
    const in6_addr& a6 = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
    in_addr a4{};
    if (mappedIPv4(a6, a4)) ::inet_ntop(AF_INET, &a4, buf, sizeof buf);
    else ::inet_ntop(AF_INET6, &a6, buf, sizeof buf);
  }
  return buf;
}

bool loopbackOrUnspecified(const sockaddr* address) {
  in_addr a4{};
  if (address->sa_family == AF_INET) {
    a4 = reinterpret_cast<const sockaddr_in*>(address)->sin_addr;
  } else if (address->sa_family == AF_INET6) {
    const in6_addr& a6 = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
    // These are the IPv6 forms ::1 and ::. A mapped address is neither, so it goes on to the IPv4
    // test below.
    if (IN6_IS_ADDR_LOOPBACK(&a6) || IN6_IS_ADDR_UNSPECIFIED(&a6)) return true;
    if (!mappedIPv4(a6, a4)) return false;
  } else {
    return false;
  }
  // 127.0.0.0/8 is loopback as a whole; 0.0.0.0/8 means "this host".
  const std::uint32_t first = ntohl(a4.s_addr) >> 24;
  return first == 127 || first == 0;
}

}  // namespace

std::string socketAddressText(const sockaddr* address) {
  const std::string ip = ipText(address);
  // An IPv6 address has colons of its own; the brackets keep its port apart.
  if (ip.find(':') != std::string::npos) return fmt::format("[{}]:{}", ip, portOf(address));
  return fmt::format("{}:{}", ip, portOf(address));
}

bool isThisComputersAddress(const sockaddr* address, NetworkInterfaces& interfaces) {
  if (address->sa_family != AF_INET && address->sa_family != AF_INET6) return false;
  // Tested first because it needs no list of interfaces.
  if (loopbackOrUnspecified(address)) return true;
  // Addresses are compared as text, which works only while ipText and the interfaces list write
  // them the same way.
  const std::string ip = ipText(address);
  std::vector<NetworkInterface> all;
  if (!interfaces.list(all)) return false;
  return std::any_of(all.begin(), all.end(), [&](const NetworkInterface& ni) {
    return std::any_of(ni.addresses.begin(), ni.addresses.end(),
                       [&](const InterfaceAddress& a) { return a.ip == ip; });
  });
}

// The interfaces object is not owned and must outlive the guard.
WebGetAddressGuard::WebGetAddressGuard(OwnServerPorts ports, NetworkInterfaces* interfaces)
    : ports_(std::move(ports)), interfaces_(interfaces ? interfaces : &systemNetworkInterfaces()) {}

Status WebGetAddressGuard::check(const sockaddr* address) const {
  if (!ports_ || !isThisComputersAddress(address, *interfaces_)) return ok();
  const std::vector<int> own = ports_();
  if (std::find(own.begin(), own.end(), portOf(address)) == own.end()) return ok();
  return fail(fmt::format("acesso recusado: {} é um servidor do próprio {}", socketAddressText(address),
                          settings::kProductName),
              ErrorKind::Denied);
}

Status WebGetAddressGuard::checkHostOf(const Url& url, std::chrono::steady_clock::time_point deadline,
                                       Executor* lookups) const {
  if (!ports_) return ok();
  std::string port = url.port();
  if (port.empty()) port = url.scheme == "https" ? "443" : "80";
  int number = 0;
  // Stopping above 65535 also keeps number from overflowing on a long run of digits: "70000" goes
  // 7, 70, 700, 7000, 70000 and leaves at the last.
  for (char c : port)
    if ((number = number * 10 + (c - '0')) > 65535) return ok();  // no such port to reach
  auto addresses = lookupHostAddresses(url.hostname(), number, deadline, lookups);
  if (!addresses) return ok();
  // One refused address is enough to refuse the host, since it is not known which of them the
  // connection will use.
  for (const auto& address : *addresses)
    if (auto allowed = check(reinterpret_cast<const sockaddr*>(&address)); !allowed) return allowed;
  return ok();
}

}  // namespace quorvel
