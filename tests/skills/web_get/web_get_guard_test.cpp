// Which connections web get refuses: the program's own ports on any address
// of this computer, whatever form that address takes; everything else passes.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <atomic>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/network_interfaces.h"
#include "skills/web_get/web_get_guard.h"

namespace quorvel {
namespace {

class ListedInterfaces final : public NetworkInterfaces {
 public:
  std::string localAddressTowards(const std::string&, std::chrono::milliseconds) override { return {}; }
  bool list(std::vector<NetworkInterface>& out) override {
    out = {{.name = "lo", .up = true, .loopback = true, .pointToPoint = false, .addresses = {{"127.0.0.1"}, {"::1"}}},
           {.name = "eth0", .up = true, .loopback = false, .pointToPoint = false,
            .addresses = {{"192.168.1.5"}, {"fe80::1"}}}};
    return true;
  }
};

sockaddr_storage addressOf(const std::string& ip, int port) {
  sockaddr_storage out{};
  if (ip.find(':') == std::string::npos) {
    auto* a = reinterpret_cast<sockaddr_in*>(&out);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<std::uint16_t>(port));
    EXPECT_EQ(::inet_pton(AF_INET, ip.c_str(), &a->sin_addr), 1) << ip;
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&out);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<std::uint16_t>(port));
    EXPECT_EQ(::inet_pton(AF_INET6, ip.c_str(), &a->sin6_addr), 1) << ip;
  }
  return out;
}

TEST(WebGetAddressGuard, RefusesOnlyTheProgramsOwnPortsOnThisComputer) {
  ListedInterfaces interfaces;
  std::atomic<int> asked{0};
  // The comma operator counts the call before the ports are returned.
  WebGetAddressGuard guard([&] { return ++asked, std::vector<int>{5173, 62001, 41234}; }, &interfaces);
  struct Case {
    std::string ip;
    int port;
    std::string refusal;  // empty: let through
  };
  const Case cases[] = {
      {"127.0.0.1", 5173, "acesso recusado: 127.0.0.1:5173 é um servidor do próprio Quorvel"},
      {"127.8.9.10", 62001, "acesso recusado: 127.8.9.10:62001 é um servidor do próprio Quorvel"},
      {"0.0.0.0", 41234, "acesso recusado: 0.0.0.0:41234 é um servidor do próprio Quorvel"},
      {"::1", 5173, "acesso recusado: [::1]:5173 é um servidor do próprio Quorvel"},
      {"::", 5173, "acesso recusado: [::]:5173 é um servidor do próprio Quorvel"},
      {"::ffff:127.0.0.1", 5173, "acesso recusado: 127.0.0.1:5173 é um servidor do próprio Quorvel"},
      {"192.168.1.5", 62001, "acesso recusado: 192.168.1.5:62001 é um servidor do próprio Quorvel"},
      {"fe80::1", 62001, "acesso recusado: [fe80::1]:62001 é um servidor do próprio Quorvel"},
      // A developer's own server on this computer, and the wider web.
      {"127.0.0.1", 8080, ""},
      {"::1", 3000, ""},
      {"192.168.1.6", 5173, ""},
      {"93.184.216.34", 5173, ""},
      {"2606:2800:220:1::", 5173, ""},
  };
  for (const auto& c : cases) {
    const auto address = addressOf(c.ip, c.port);
    auto s = guard.check(reinterpret_cast<const sockaddr*>(&address));
    if (c.refusal.empty()) {
      // gtest evaluates the streamed part only on failure, so error() is not read from a
      // successful result.
      EXPECT_TRUE(s) << c.ip << ":" << c.port << ": " << s.error().text();
    } else {
      ASSERT_FALSE(s) << c.ip << ":" << c.port;
      EXPECT_EQ(s.error().text(), c.refusal);
      EXPECT_EQ(s.error().kind(), ErrorKind::Denied);
    }
  }
  // The loop has already raised the counter, so only the difference across the next check matters.
  const int local = asked;
  const auto away = addressOf("93.184.216.34", 443);
  EXPECT_TRUE(guard.check(reinterpret_cast<const sockaddr*>(&away)));
  EXPECT_EQ(asked, local) << "the own ports are asked only for this computer's addresses";
}

TEST(WebGetAddressGuard, WithoutPortsRefusesNothing) {
  ListedInterfaces interfaces;
  WebGetAddressGuard guard({}, &interfaces);
  const auto address = addressOf("127.0.0.1", 5173);
  EXPECT_TRUE(guard.check(reinterpret_cast<const sockaddr*>(&address)));
}

}  // namespace
}  // namespace quorvel
