/*
 * Checks how the data API is found from an address and how this machine's LAN address is chosen.
 * The address is expanded into candidates, each is probed with a status request, and the one that
 * answers as expected becomes the base URL. The probes run against a loopback HTTP server, while
 * the LAN choice runs against FakeNetwork, so its results do not depend on the machine's own
 * interfaces.
 */
#include "dataserver/api_discovery.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dataserver/lan_address.h"
#include "tests/support/loopback_http_server.h"

namespace quorvel {
namespace {

using List = std::vector<std::string>;

TEST(DataServerAPICandidates, FromTheAddressTowardsTheAPIFile) {
  // The order is the order of probing. Spaces, the closing slash and the fragment are dropped,
  // while a query is kept on every candidate. API.PHP is not cut back to its folder as api.php is,
  // and an address without a scheme is returned alone.
  const std::pair<std::string_view, List> cases[] = {
      {"", {}},
      {"  http://127.0.0.1:63000/ ",
       {"http://127.0.0.1:63000", "http://127.0.0.1:63000/api", "http://127.0.0.1:63000/api.php",
        "http://127.0.0.1:63000/api/index.php", "http://127.0.0.1:63000/api/api.php"}},
      {"http://h:1/app/api/api.php", {"http://h:1/app/api/api.php", "http://h:1/app/api", "http://h:1/app"}},
      {"http://h:1/app/API.PHP", {"http://h:1/app/API.PHP", "http://h:1/app/API.PHP/api"}},
      {"http://h:1/x/api.php", {"http://h:1/x/api.php", "http://h:1/x", "http://h:1/x/api"}},
      {"http://h:1/loja/api/",
       {"http://h:1/loja/api", "http://h:1/loja/api/index.php", "http://h:1/loja/api/api.php", "http://h:1/loja",
        "http://h:1/loja/api.php"}},
      {"http://h:1/?k=v#frag",
       {"http://h:1/?k=v", "http://h:1/api?k=v", "http://h:1/api.php?k=v", "http://h:1/api/index.php?k=v",
        "http://h:1/api/api.php?k=v"}},
      {"192.168.0.2:63000", {"192.168.0.2:63000"}},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(dataServerAPICandidates(in), want) << in;
}

TEST(DataServerAPIProbe, StatusIsSetAsAQueryMember) {
  // An action already in the query is removed, not kept beside the new one: action=backup&k=v
  // becomes k=v&action=status, so a probe never asks for a backup.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"http://h:1/api.php", "http://h:1/api.php?action=status"},
      {"http://h:1/api.php?k=v", "http://h:1/api.php?k=v&action=status"},
      {"http://h:1/api.php?action=backup&k=v", "http://h:1/api.php?k=v&action=status"},
      {"http://h:1/?k=a%20b#x", "http://h:1/?k=a%20b&action=status"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(dataServerStatusURL(in), want) << in;
}

TEST(DataServerAPIProbe, OnlyTheManagedStatusCounts) {
  LoopbackHttpServer server;
  // The body is given only to a request with action=status; others get "{}", so a probe that lost
  // its parameter fails.
  auto answer = [](int status, std::string body) {
    return [status, body](const TestRequest& req, HttpAnswer& res) {
      res.status = status;
      res.setContent(req.rawQuery().find("action=status") == std::string::npos ? "{}" : body, "application/json");
    };
  };
  // The engine name matches without regard to case.
  server.get("/sqlite", answer(200, R"({"ok":true,"engine":"SQLite"})"));
  server.get("/mysql", answer(200, R"({"ok":true,"engine":"mysql"})"));
  server.get("/notok", answer(200, R"({"ok":false,"engine":"sqlite"})"));
  server.get("/nobody", answer(204, ""));
  server.get("/page", answer(200, "<html>ok</html>"));
  server.get("/root/api/index.php", answer(200, R"({"ok":true,"engine":"sqlite"})"));
  server.start();
  EXPECT_TRUE(probeDataServerAPIExact(server.url("/sqlite/")));
  for (const char* path : {"/mysql", "/notok", "/nobody", "/page", "/missing"})
    EXPECT_FALSE(probeDataServerAPIExact(server.url(path))) << path;
  EXPECT_FALSE(probeDataServerAPIExact(""));
  EXPECT_FALSE(probeDataServerAPIExact("127.0.0.1:" + std::to_string(server.port())));

  // The candidates /root, /root/api and /root/api.php have no handler here, so the search must go
  // on to /root/api/index.php.
  auto found = resolveDataServerAPIBaseURL(server.url("/root/"));
  EXPECT_TRUE(found.found);
  EXPECT_EQ(found.url, server.url("/root/api/index.php"));
  auto missed = resolveDataServerAPIBaseURL(" " + server.url("/nada/") + " ");
  EXPECT_FALSE(missed.found);
  // When nothing answers, the caller still gets the address back, trimmed and without its closing
  // slash.
  EXPECT_EQ(missed.url, server.url("/nada"));
}

class FakeNetwork : public NetworkInterfaces {
 public:
  std::map<std::string, std::string> outbound;
  std::vector<NetworkInterface> interfaces;
  bool listFails = false;
  // A target missing from the map gives an empty address, as when there is no route.
  std::string localAddressTowards(const std::string& hostPort, std::chrono::milliseconds) override {
    auto it = outbound.find(hostPort);
    return it == outbound.end() ? "" : it->second;
  }
  // The list is filled even on failure, so a caller that ignores the return value is caught.
  bool list(std::vector<NetworkInterface>& out) override {
    out = interfaces;
    return !listFails;
  }
};

TEST(LANAddress, Scores) {
  const std::pair<std::string_view, int> names[] = {
      {"", 0}, {"Wi-Fi", 10}, {"wlan0", 10}, {"Ethernet LAN", 10}, {"vEthernet (Default Switch)", -30},
      {"docker0", -20}, {"VirtualBox Host-Only Ethernet", -30}, {"eth0", 0}, {"  WIFI ", 10}};
  for (auto [n, want] : names) EXPECT_EQ(scoreLANInterfaceName(n), want) << n;
  const std::pair<std::string_view, int> addresses[] = {
      {"192.168.1.5", 30}, {"10.0.0.2", 30},   {"172.16.0.1", 30},    {"172.31.255.1", 30}, {"172.32.0.1", 5},
      {"8.8.4.4", 5},      {"169.254.3.4", -50}, {"127.0.0.1", -100}, {"0.0.0.0", -100},    {"fe80::1", -100},
      {"::ffff:192.168.0.9", 30}, {"nada", -100}};
  for (auto [a, want] : addresses) EXPECT_EQ(scoreLANIPv4(a), want) << a;
  EXPECT_TRUE(isPrivateIPv4("192.168.0.1"));
  EXPECT_FALSE(isPrivateIPv4("192.169.0.1"));
}

TEST(LANAddress, OutboundWhenPrivateElseTheBestInterface) {
  FakeNetwork net;
  net.interfaces = {
      {"vEthernet (Default Switch)", true, false, false, {{"172.20.0.1"}}},
      {"Wi-Fi", true, false, false, {{"fe80::1"}, {"192.168.1.5"}}},
      {"lo", true, true, false, {{"127.0.0.1"}}},
      {"ppp0", true, false, true, {{"10.8.0.2"}}},
      {"Ethernet", false, false, false, {{"192.168.50.1"}}},
  };
  net.outbound = {{"1.1.1.1:80", "192.168.0.10"}};
  EXPECT_EQ(firstLANIPv4(net), "192.168.0.10");
  // The loopback answer of the first target is passed over for the second. That one is public, so
  // firstLANIPv4 prefers the Wi-Fi address and returns the public one only when listing fails.
  net.outbound = {{"1.1.1.1:80", "127.0.0.1"}, {"8.8.8.8:80", "::ffff:200.1.2.3"}};
  EXPECT_EQ(preferredOutboundIPv4(net), "200.1.2.3");
  EXPECT_EQ(firstLANIPv4(net), "192.168.1.5");
  net.listFails = true;
  EXPECT_EQ(firstLANIPv4(net), "200.1.2.3");
  net.listFails = false;
  net.interfaces = {{"a", true, false, false, {{"10.0.0.1"}}}, {"b", true, false, false, {{"10.0.0.2"}}}};
  EXPECT_EQ(firstLANIPv4(net), "10.0.0.1") << "the first one met wins a tie";
  net.interfaces.clear();
  net.outbound.clear();
  EXPECT_EQ(firstLANIPv4(net), "");
}

}  // namespace
}  // namespace quorvel
