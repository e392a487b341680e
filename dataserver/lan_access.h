#pragma once
// Before a data server with local-network access starts: can other computers
// reach its port? On Windows, a connection marked Public and the firewall's
// inbound rules are put right with the user's leave, through elevated
// PowerShell. On Linux nothing is changed: the host firewalls are looked at
// and what stands in the way is reported with the command that opens the port.
// Whatever cannot be put right comes back as an error, shown as a warning
// beside the running server; it never stops the start.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/host_firewall.h"
#include "platform/powershell_host.h"

namespace quorvel {

inline constexpr std::string_view kLANQuestionTitle = "Quorvel - Rede local";
inline constexpr std::string_view kFirewallScriptPrefix = "quorvel-data-server-firewall-";
inline constexpr std::string_view kNetworkPrivateScriptPrefix = "quorvel-network-private-";

// A Windows connection profile, keys as Windows names them.
struct DataServerLANProfile {
  std::string Name{};
  std::string InterfaceAlias{};
  std::string NetworkCategory{};
  int InterfaceIndex = 0;
  bool found() const;
};

bool dataServerLANProfileRequiresPrivateNetwork(const DataServerLANProfile& profile);
std::string dataServerLANProfileDisplayName(const DataServerLANProfile& profile);
std::string dataServerLANSettingsURI(const DataServerLANProfile& profile);
// One compact JSON object with the four keys; anything else is no profile.
std::optional<DataServerLANProfile> parseDataServerLANProfile(std::string_view output);

std::string dataServerFirewallRuleName(int port);
std::string dataServerFirewallProgramRuleName(int port);
// The hidden queries and the elevated scripts.
std::string dataServerLANProfileQuery(std::string_view preferredIPv4);
std::string dataServerFirewallRuleQuery(std::string_view ruleName);
std::string dataServerFirewallScript(int port, std::string_view phpPath);
std::string dataServerNetworkPrivateScript(int interfaceIndex);

struct LANAccessDeps {
  PowerShellHost* powershell = nullptr;  // unset: the system's
  HostFirewall* firewall = nullptr;      // unset: the system's
  // A question box; unset: every question reads as no.
  std::function<bool(const std::string& title, const std::string& text)> ask = nullptr;
  // Hands a settings address ("ms-settings:...") to the system, not waited for.
  std::function<Status(std::string_view uri)> openSchemeURL = nullptr;
  std::function<std::string()> preferredIPv4 = nullptr;
};

// The listen host is what the report names; the app id is not used.
Status ensureDataServerLANAccess(const LANAccessDeps& deps, std::string_view appID, int port,
                                 const std::filesystem::path& phpPath, std::string_view listenHost = "0.0.0.0");

// The Linux report on the findings of the host firewalls: no error when none is
// active or every active one lets the port through.
Status reportHostFirewalls(const std::vector<FirewallFinding>& findings, int port, std::string_view listenHost);

}  // namespace quorvel
