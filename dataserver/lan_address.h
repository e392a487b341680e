#pragma once
// The computer's IPv4 address on the local network, shown as the address for
// other computers: the outbound address when it is private, else the best
// scored interface address.
#include <string>
#include <string_view>

#include "platform/network_interfaces.h"

namespace quorvel {

std::string firstLANIPv4(NetworkInterfaces& net = systemNetworkInterfaces());
std::string preferredOutboundIPv4(NetworkInterfaces& net = systemNetworkInterfaces());
int scoreLANInterfaceName(std::string_view name);
int scoreLANIPv4(std::string_view address);
bool isPrivateIPv4(std::string_view address);

}  // namespace quorvel
