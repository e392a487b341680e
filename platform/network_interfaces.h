#pragma once
// The computer's network interfaces and the local address it would use
// towards a host, for the address shown to other computers of the network.
#include <chrono>
#include <string>
#include <vector>

namespace quorvel {

struct InterfaceAddress {
  std::string ip;  // textual form as the system gives it ("192.168.1.5", "fe80::1")
};

struct NetworkInterface {
  std::string name;
  bool up = false;
  bool loopback = false;
  bool pointToPoint = false;
  std::vector<InterfaceAddress> addresses;
};

class NetworkInterfaces {
 public:
  virtual ~NetworkInterfaces() = default;
  // The local address of a UDP socket connected towards "host:port" (no
  // datagram sent), or empty when there is none within the time limit.
  virtual std::string localAddressTowards(const std::string& hostPort, std::chrono::milliseconds limit) = 0;
  // In the system's order; false when the enumeration failed.
  virtual bool list(std::vector<NetworkInterface>& out) = 0;
};

NetworkInterfaces& systemNetworkInterfaces();

}  // namespace quorvel
