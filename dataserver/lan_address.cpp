/*
 * Finds the one IPv4 address of this computer to show to others: it takes the local end of an
 * outbound route when that is private, and otherwise ranks the addresses of the active interfaces.
 * Addresses are parsed into four octets first, so range checks compare numbers and results are
 * printed in one plain form. Failure shows as an empty string or a low score.
 */
#include "dataserver/lan_address.h"

#include <arpa/inet.h>

#include <array>
#include <chrono>
#include <optional>

#include "base/ascii.h"
#include "base/identifier.h"

namespace quorvel {

namespace {

using Octets = std::array<unsigned char, 4>;

// IPv4, or the IPv4 inside an IPv4-mapped IPv6 address.
std::optional<Octets> ipv4Of(std::string_view address) {
  std::string text(trimSpace(address));
  Octets v4{};
  if (::inet_pton(AF_INET, text.c_str(), v4.data()) == 1) return v4;
  std::array<unsigned char, 16> v6{};
  if (::inet_pton(AF_INET6, text.c_str(), v6.data()) != 1) return std::nullopt;
  // The mapped form is ten zero bytes, two of 0xff, then the IPv4 octets, as in
  // ::ffff:192.168.0.5.
  for (int i = 0; i < 10; ++i)
    if (v6[i] != 0) return std::nullopt;
  if (v6[10] != 0xff || v6[11] != 0xff) return std::nullopt;
  return Octets{v6[12], v6[13], v6[14], v6[15]};
}

bool isLoopbackOrUnspecified(const Octets& a) { return a[0] == 127 || a == Octets{0, 0, 0, 0}; }

bool privateOctets(const Octets& a) {
  return a[0] == 10 || (a[0] == 172 && a[1] >= 16 && a[1] <= 31) || (a[0] == 192 && a[1] == 168);
}

std::string dotted(const Octets& a) {
  return std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." +
         std::to_string(a[3]);
}

}  // namespace

bool isPrivateIPv4(std::string_view address) {
  auto a = ipv4Of(address);
  return a && privateOctets(*a);
}

int scoreLANIPv4(std::string_view address) {
  auto a = ipv4Of(address);
  if (!a || isLoopbackOrUnspecified(*a)) return -100;
  if ((*a)[0] == 169 && (*a)[1] == 254) return -50;
  if (privateOctets(*a)) return 30;
  return 5;
}

int scoreLANInterfaceName(std::string_view name) {
  const std::string n = lowerASCII(trimSpace(name));
  if (n.empty()) return 0;
  int score = 0;
  // One bonus at most: "wlan" also contains "lan" but gets 10, not 20.
  for (std::string_view good : {"wi-fi", "wifi", "wlan", "ethernet", "lan"}) {
    if (n.find(good) != std::string::npos) {
      score += 10;
      break;
    }
  }
  // Penalties add up: "vethernet (wsl)" gets 10 for "ethernet", then loses 20 twice and ends at
  // -30.
  for (std::string_view bad : {"vethernet", "hyper-v", "default switch", "virtual", "docker", "vmware", "vbox",
                               "virtualbox", "wsl", "loopback", "tunnel"})
    if (n.find(bad) != std::string::npos) score -= 20;
  return score;
}

std::string preferredOutboundIPv4(NetworkInterfaces& net) {
  for (const char* target : {"1.1.1.1:80", "8.8.8.8:80"}) {
    auto local = ipv4Of(net.localAddressTowards(target, std::chrono::milliseconds(350)));
    if (local && !isLoopbackOrUnspecified(*local)) return dotted(*local);
  }
  return {};
}

std::string firstLANIPv4(NetworkInterfaces& net) {
  const std::string outbound = preferredOutboundIPv4(net);
  if (!outbound.empty() && isPrivateIPv4(outbound)) return outbound;
  std::vector<NetworkInterface> interfaces;
  if (!net.list(interfaces)) return outbound;
  std::optional<Octets> best;
  int bestScore = 0;
  for (const auto& ni : interfaces) {
    if (!ni.up || ni.loopback) continue;
    const int nameScore = scoreLANInterfaceName(ni.name) - (ni.pointToPoint ? 6 : 0);
    for (const auto& addr : ni.addresses) {
      auto a = ipv4Of(addr.ip);
      if (!a || (*a)[0] == 127) continue;
      // A private address on "wlan0" scores 10 + 30 = 40, on "docker0" -20 + 30 = 10.
      const int score = nameScore + scoreLANIPv4(addr.ip);
      // The first candidate is taken even with a negative score; on a tie the earlier one stays.
      if (!best || score > bestScore) {
        best = a;
        bestScore = score;
      }
    }
  }
  return best ? dotted(*best) : outbound;
}

}  // namespace quorvel
