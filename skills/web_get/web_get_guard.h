#pragma once
// Web get reaches any address but the program's own servers (the local
// server, the data servers' PHP, the internal browser's control server):
// their ports on any address of this computer. The check is made on the
// address a connection is about to be made to, so every way of writing it
// (a name, "127.1", "2130706433", "[::ffff:127.0.0.1]") and every redirect
// ends at the same test. Other servers of this computer stay reachable: a
// developer's own server on another port is a fair target.
#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"

namespace quorvel {

class Executor;
class NetworkInterfaces;
struct Url;

// The ports this program's servers listen on now. Asked only for a connection
// to this computer, so a fetch of the wider web costs nothing.
using OwnServerPorts = std::function<std::vector<int>()>;

// "127.0.0.1:5173", "[::1]:5173".
std::string socketAddressText(const sockaddr* address);

// Loopback, the unspecified address (connecting to it reaches loopback) or
// an address of one of the computer's interfaces; IPv4-mapped IPv6 as IPv4.
bool isThisComputersAddress(const sockaddr* address, NetworkInterfaces& interfaces);

class WebGetAddressGuard {
 public:
  // Null interfaces: the system's.
  explicit WebGetAddressGuard(OwnServerPorts ports, NetworkInterfaces* interfaces = nullptr);
  // Refused (ErrorKind::Denied) when the address is one of the program's own servers.
  Status check(const sockaddr* address) const;
  // The same for each address the host of an http or https URL names, looked
  // up within the deadline on `lookups` (here when null), for connections
  // made where the check above cannot see them (a proxy's, a web view's). A
  // lookup that fails refuses nothing.
  Status checkHostOf(const Url& url, std::chrono::steady_clock::time_point deadline, Executor* lookups) const;

 private:
  OwnServerPorts ports_;
  NetworkInterfaces* interfaces_;
};

}  // namespace quorvel
