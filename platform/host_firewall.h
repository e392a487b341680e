#pragma once
// A read-only look at the host firewalls of this computer for one inbound
// TCP port: whether each is active and lets other computers reach the port.
// Nothing is changed; a tool that is missing or may not be read gives Unknown.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.h"

namespace quorvel {

enum class FirewallVerdict { Inactive, Allows, Blocks, Unknown };

struct FirewallFinding {
  std::string firewall{};  // "ufw", "nftables"
  FirewallVerdict verdict = FirewallVerdict::Unknown;
  // Unknown: why; Blocks: the command that opens the port.
  std::string detail{};
};

class HostFirewall {
 public:
  virtual ~HostFirewall() = default;
  virtual std::vector<FirewallFinding> check(int port) = 0;
};

// ufw and nftables through their own tools, run without a shell under a short deadline.
class LinuxHostFirewall final : public HostFirewall {
 public:
  explicit LinuxHostFirewall(ProcessLauncher& launcher = systemProcessLauncher(),
                             std::filesystem::path ufwConf = "/etc/ufw/ufw.conf")
      : launcher_(launcher), ufwConf_(std::move(ufwConf)) {}
  std::vector<FirewallFinding> check(int port) override;

 private:
  ProcessLauncher& launcher_;
  std::filesystem::path ufwConf_;
};

HostFirewall& systemHostFirewall();

// What the tools' outputs say about the port ("ufw status verbose", the
// ENABLED line of ufw.conf, "nft list ruleset").
FirewallFinding readUfwStatus(std::string_view output, int port);
FirewallFinding readUfwConf(std::string_view conf);
FirewallFinding readNftRuleset(std::string_view output, int port);

}  // namespace quorvel
