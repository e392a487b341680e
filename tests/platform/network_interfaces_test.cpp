/*
 * Queries the machine's real interfaces but relies only on loopback, so it needs no outside
 * network.
 */
#include "platform/network_interfaces.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace quorvel {
namespace {

TEST(SystemNetworkInterfaces, ListsTheLoopbackInterfaceAndItsAddress) {
  std::vector<NetworkInterface> list;
  ASSERT_TRUE(systemNetworkInterfaces().list(list));
  auto lo = std::find_if(list.begin(), list.end(), [](const NetworkInterface& n) { return n.loopback; });
  ASSERT_NE(lo, list.end());
  EXPECT_TRUE(lo->up);
  EXPECT_TRUE(std::any_of(lo->addresses.begin(), lo->addresses.end(),
                          [](const InterfaceAddress& a) { return a.ip == "127.0.0.1"; }));
}

TEST(SystemNetworkInterfaces, TheLocalAddressTowardsAHostSendsNothing) {
  auto& net = systemNetworkInterfaces();
  EXPECT_EQ(net.localAddressTowards("127.0.0.1:9", std::chrono::milliseconds(350)), "127.0.0.1");
  // In turn: no port, a port that is not a number, a name instead of an address, and a port above
  // 65535. Each gives an empty string, the only sign of failure.
  for (const char* bad : {"127.0.0.1", "127.0.0.1:x", "nome:80", "127.0.0.1:99999"})
    EXPECT_EQ(net.localAddressTowards(bad, std::chrono::milliseconds(350)), "") << bad;
}

}  // namespace
}  // namespace quorvel
