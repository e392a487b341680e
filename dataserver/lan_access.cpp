/*
 * Prepares access from the local network to a data server's port, or returns a text saying why it
 * may not work. With PowerShell available, the user is asked before a public network is made
 * private and before firewall rules are created; both changes run as elevated scripts, and the
 * state is read again afterwards. Otherwise the host's firewalls are only checked and the findings
 * reported. The builders of queries and scripts return text without running it, and the rule names
 * tie them together: the queries look for the names that the script creates.
 */
#include "dataserver/lan_access.h"

#include <fmt/format.h>

#include <system_error>

#include "base/ascii.h"
#include "base/identifier.h"
#include "base/json.h"
#include "dataserver/powershell_script.h"

namespace quorvel {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kProduct = "Quorvel";

bool ask(const LANAccessDeps& deps, const std::string& text) {
  // Without a callback nobody can agree, so the answer is no and the change that needed consent is
  // not made.
  return deps.ask && deps.ask(std::string(kLANQuestionTitle), text);
}

void openSettings(const LANAccessDeps& deps, const DataServerLANProfile& profile) {
  // Its own failure changes nothing: the warning already says what to do.
  if (deps.openSchemeURL) (void)deps.openSchemeURL(dataServerLANSettingsURI(profile));
}

// A query that fails to run, output that does not parse and a profile without any identifying
// member all give an empty result. prepareWindows then skips the network step and goes on to the
// firewall.
std::optional<DataServerLANProfile> currentProfile(const LANAccessDeps& deps, PowerShellHost& ps) {
  auto out = ps.runHidden(dataServerLANProfileQuery(deps.preferredIPv4 ? deps.preferredIPv4() : std::string()));
  if (!out) return std::nullopt;
  auto profile = parseDataServerLANProfile(*out);
  if (!profile || !profile->found()) return std::nullopt;
  return profile;
}

// Writes the script, runs it elevated and waits; the file goes whatever the outcome.
Status runElevatedScript(PowerShellHost& ps, std::string_view prefix, const std::string& text,
                         std::string_view prepareFailure) {
  auto script = writeTempDataServerPowerShellScript(prefix, text);
  if (!script) return fail(script.error().wrap(prepareFailure));
  // The script has to stay on disk until the elevated process ends, so the removal comes after the
  // wait. A failed removal goes to a separate error code and does not hide the result of the run.
  auto ran = ps.runElevatedAndWait(*script);
  std::error_code ec;
  fs::remove(*script, ec);
  return ran;
}

Status changeProfilePrivate(PowerShellHost& ps, const DataServerLANProfile& profile) {
  // The index is the one thing that tells the script which connection to change; 0 is what the
  // parser leaves for a missing or unusable value.
  if (profile.InterfaceIndex <= 0) return fail("não foi possível identificar a conexão de rede ativa");
  return runElevatedScript(ps, kNetworkPrivateScriptPrefix, dataServerNetworkPrivateScript(profile.InterfaceIndex),
                           "não foi possível preparar a alteração da rede para Privada");
}

// A query that cannot be run counts as a missing rule, which leads to the authorization question
// rather than to a false success.
bool ruleEnabled(PowerShellHost& ps, std::string_view name) {
  auto out = ps.runHidden(dataServerFirewallRuleQuery(name));
  return out && trimSpace(*out) == "1";
}

// The port rule is needed in every case, the program rule only when a PHP path is known. The
// script creates its rules under the same condition, so the check after it can succeed with an
// empty path.
bool rulesExist(PowerShellHost& ps, int port, std::string_view phpPath) {
  if (!ruleEnabled(ps, dataServerFirewallRuleName(port))) return false;
  return trimSpace(phpPath).empty() || ruleEnabled(ps, dataServerFirewallProgramRuleName(port));
}

// The network category comes first, then the firewall. Each step returns early on a refusal or
// failure, so declining to make a public network private also means that no rule is asked for or
// created.
Status prepareWindows(const LANAccessDeps& deps, PowerShellHost& ps, int port, const std::string& phpPath) {
  if (auto profile = currentProfile(deps, ps); profile && dataServerLANProfileRequiresPrivateNetwork(*profile)) {
    const std::string name = dataServerLANProfileDisplayName(*profile);
    const std::string question = fmt::format(
        "A rede atual {} está marcada como Rede pública. Nessa condição, outros computadores podem não conseguir "
        "acessar o servidor de dados mesmo com a firewall liberada.\r\n\r\nDeseja que o {} tente alterar essa rede "
        "para Privada agora?",
        name, kProduct);
    if (!ask(deps, question))
      return fail(fmt::format("a rede atual {} está marcada como pública; mude-a para Privada nas Configurações do "
                              "Windows para permitir acesso pela rede local",
                              name));
    if (auto changed = changeProfilePrivate(ps, *profile); !changed) {
      openSettings(deps, *profile);
      return fail(fmt::format("não foi possível alterar a rede atual {} para Privada automaticamente; as "
                              "Configurações de rede foram abertas para você concluir manualmente: {}",
                              name, changed.error().text()));
    }
    // A script that ran without error does not prove the change, so the profile is read anew. A
    // second reading that finds no profile does not stop the work.
    if (auto again = currentProfile(deps, ps); again && dataServerLANProfileRequiresPrivateNetwork(*again)) {
      openSettings(deps, *again);
      return fail(fmt::format("a rede atual {} continua marcada como pública; mude-a para Privada nas Configurações "
                              "do Windows para permitir acesso pela rede local",
                              dataServerLANProfileDisplayName(*again)));
    }
  }
  // Rules left from an earlier run are enough, so a repeated start asks nothing and needs no
  // elevation.
  if (rulesExist(ps, port, phpPath)) return ok();
  const std::string question = fmt::format(
      "Para permitir que outros computadores da rede local acessem o servidor de dados na porta {}, o Windows precisa "
      "criar regras de entrada na firewall para a porta e para o PHP usado pelo app.\r\n\r\nDeseja autorizar agora?",
      port);
  if (!ask(deps, question)) return fail(fmt::format("o Windows precisa autorizar a porta {} para acesso pela rede local", port));
  if (auto ran = runElevatedScript(ps, kFirewallScriptPrefix, dataServerFirewallScript(port, phpPath),
                                   "não foi possível preparar a autorização da firewall");
      !ran)
    return ran;
  // Success depends on what the queries find now, not on the elevated run having ended well.
  if (!rulesExist(ps, port, phpPath))
    return fail(fmt::format("o Windows não confirmou a liberação da porta {} na firewall", port));
  return ok();
}

// Names with the given verdict are joined in their order: "A" and "B" give "A e B". An empty text
// tells the caller that no finding has that verdict.
std::string firewallNames(const std::vector<FirewallFinding>& findings, FirewallVerdict verdict) {
  std::string out;
  for (const auto& f : findings)
    if (f.verdict == verdict) out += (out.empty() ? "" : " e ") + f.firewall;
  return out;
}

}  // namespace

bool DataServerLANProfile::found() const {
  // One identifying member is enough. A profile that carries a category alone does not count as
  // found.
  return InterfaceIndex > 0 || !trimSpace(InterfaceAlias).empty() || !trimSpace(Name).empty();
}

bool dataServerLANProfileRequiresPrivateNetwork(const DataServerLANProfile& profile) {
  // An absent or unknown category is not public, so it raises no question.
  return lowerASCII(trimSpace(profile.NetworkCategory)) == "public";
}

std::string dataServerLANProfileDisplayName(const DataServerLANProfile& profile) {
  const std::string name = trimmed(profile.Name), alias = trimmed(profile.InterfaceAlias);
  // Both names are shown when they differ in more than case: Name "Casa" with alias "Wi-Fi" gives
  // "Casa" in quotes followed by (Wi-Fi). "Ethernet" with "ethernet" appears once.
  if (!name.empty() && !alias.empty() && lowerASCII(name) != lowerASCII(alias))
    return "\"" + name + "\" (" + alias + ")";
  if (!name.empty()) return "\"" + name + "\"";
  if (!alias.empty()) return "\"" + alias + "\"";
  return "atual";
}

std::string dataServerLANSettingsURI(const DataServerLANProfile& profile) {
  const std::string alias = lowerASCII(trimSpace(profile.InterfaceAlias));
  auto has = [&](std::string_view word) { return alias.find(word) != std::string::npos; };
  // The wireless words must be tested before "lan", because "wlan" contains it: "WLAN 2" would
  // otherwise open the Ethernet page. An alias that matches nothing gets the general status page.
  if (has("wi-fi") || has("wifi") || has("wlan")) return "ms-settings:network-wifi";
  if (has("ethernet") || has("lan")) return "ms-settings:network-ethernet";
  return "ms-settings:network-status";
}

std::optional<DataServerLANProfile> parseDataServerLANProfile(std::string_view output) {
  const std::string text = trimmed(output);
  // Empty output is how the query says that it found no profile. Text ahead of the JSON object
  // also makes the result empty.
  if (text.empty() || text.front() != '{') return std::nullopt;
  // Exceptions are turned off; broken JSON gives a discarded value, which is no object and so is
  // caught by the next test.
  Json j = Json::parse(text, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  DataServerLANProfile p;
  // A missing member, or one of another type, reads as empty text and does not fail the whole
  // profile.
  auto textOf = [&](const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  p.Name = textOf("Name");
  p.InterfaceAlias = textOf("InterfaceAlias");
  p.NetworkCategory = textOf("NetworkCategory");
  if (auto it = j.find("InterfaceIndex"); it != j.end() && it->is_number_integer()) {
    auto v = it->get<long long>();
    // Values from 1 to 2147483647 fit an int and are kept. Anything else becomes 0, which
    // changeProfilePrivate refuses.
    p.InterfaceIndex = v > 0 && v < (1LL << 31) ? static_cast<int>(v) : 0;
  }
  return p;
}

// The name is the key by which a rule is found again: port 8080 gives "QuorvelDataServerV2-8080".
// Raising the number makes existing rules count as missing, so they are asked for anew; the former
// name must then join those that dataServerFirewallScript removes.
std::string dataServerFirewallRuleName(int port) { return fmt::format("QuorvelDataServerV{}-{}", 2, port); }
std::string dataServerFirewallProgramRuleName(int port) {
  return fmt::format("QuorvelDataServerProgramV{}-{}", 2, port);
}

std::string dataServerLANProfileQuery(std::string_view preferredIPv4) {
  // The connection that holds the preferred address is taken first; with no address or no match,
  // the first profile with IPv4 or IPv6 connectivity is used. The casts to string matter, because
  // ConvertTo-Json writes an enumeration as a number while the parser expects a category such as
  // "Public" as text. With no profile nothing is printed.
  return "$preferred = " + powerShellQuoted(trimSpace(preferredIPv4)) + R"ps(
$profile = $null
if ($preferred) {
  $address = Get-NetIPAddress -AddressFamily IPv4 -ErrorAction SilentlyContinue |
    Where-Object { $_.IPAddress -eq $preferred } | Select-Object -First 1
  if ($address) {
    $profile = Get-NetConnectionProfile -InterfaceIndex $address.InterfaceIndex -ErrorAction SilentlyContinue |
      Select-Object -First 1
  }
}
if (-not $profile) {
  $profile = Get-NetConnectionProfile -ErrorAction SilentlyContinue |
    Where-Object { [string]$_.IPv4Connectivity -ne 'Disconnected' -or [string]$_.IPv6Connectivity -ne 'Disconnected' } |
    Select-Object -First 1
}
if ($profile) {
  [pscustomobject]@{
    Name = [string]$profile.Name
    InterfaceAlias = [string]$profile.InterfaceAlias
    NetworkCategory = [string]$profile.NetworkCategory
    InterfaceIndex = [int]$profile.InterfaceIndex
  } | ConvertTo-Json -Compress
}
)ps";
}

std::string dataServerFirewallRuleQuery(std::string_view ruleName) {
  // Prints 1 for an enabled inbound rule that allows traffic on all profiles or on both Private
  // and Public. A rule for "Domain, Private" prints nothing and therefore counts as missing.
  return "$rule = Get-NetFirewallRule -Name " + powerShellQuoted(ruleName) + R"ps( -ErrorAction SilentlyContinue |
  Where-Object { [string]$_.Enabled -eq 'True' -and [string]$_.Direction -eq 'Inbound' -and [string]$_.Action -eq 'Allow' } |
  Select-Object -First 1
if ($rule) {
  $profiles = [string]$rule.Profile
  if ($profiles -eq 'Any' -or ($profiles -match 'Private' -and $profiles -match 'Public')) { '1' }
}
)ps";
}

std::string dataServerFirewallScript(int port, std::string_view phpPath) {
  const std::string p = std::to_string(port);
  // Turns cmdlet errors into terminating ones, so a rule that cannot be removed or created ends
  // the script instead of letting it run on.
  std::string out = "$ErrorActionPreference = 'Stop'\n";
  out += "$ruleName = " + powerShellQuoted(dataServerFirewallRuleName(port)) + "\n";
  out += "$displayName = " + powerShellQuoted(fmt::format("{} - Servidor de dados ({})", kProduct, port)) + "\n";
  out += "$programRuleName = " + powerShellQuoted(dataServerFirewallProgramRuleName(port)) + "\n";
  out += "$programDisplayName = " + powerShellQuoted(fmt::format("{} - PHP do servidor de dados ({})", kProduct, port)) +
         "\n";
  // The two names without a version are only removed, never created, so that older rules for the
  // same port do not stay beside the new ones.
  out += "$legacyRuleName = " + powerShellQuoted(fmt::format("QuorvelDataServer-{}", port)) + "\n";
  out += "$legacyProgramRuleName = " + powerShellQuoted(fmt::format("QuorvelDataServerProgram-{}", port)) + "\n";
  out += "$phpPath = " + powerShellQuoted(trimSpace(phpPath)) + "\n";
  // Rules under these names are removed before the new ones are made, since a rule name has to be
  // unique and a second run would otherwise fail. An empty PHP path leaves the port rule alone and
  // removes an earlier program rule.
  out += R"ps(foreach ($name in @($ruleName, $legacyRuleName, $programRuleName, $legacyProgramRuleName)) {
  if (Get-NetFirewallRule -Name $name -ErrorAction SilentlyContinue) { Remove-NetFirewallRule -Name $name }
}
New-NetFirewallRule -Name $ruleName -DisplayName $displayName -Direction Inbound -Action Allow -Profile Any -Protocol TCP -LocalPort )ps" +
         p + R"ps( -RemoteAddress Any | Out-Null
if ($phpPath -ne '') {
  New-NetFirewallRule -Name $programRuleName -DisplayName $programDisplayName -Direction Inbound -Action Allow -Profile Any -Protocol TCP -LocalPort )ps" +
         p + R"ps( -RemoteAddress Any -Program $phpPath | Out-Null
}
)ps";
  return out;
}

std::string dataServerNetworkPrivateScript(int interfaceIndex) {
  return "$ErrorActionPreference = 'Stop'\nSet-NetConnectionProfile -InterfaceIndex " + std::to_string(interfaceIndex) +
         " -NetworkCategory Private | Out-Null\n";
}

// A blocking firewall outranks an unknown one: with one of each, the text names only the blocking
// one. Success needs findings free of both verdicts, and an empty list is a success.
Status reportHostFirewalls(const std::vector<FirewallFinding>& findings, int port, std::string_view listenHost) {
  const std::string where = fmt::format("{}:{}", trimSpace(listenHost), port);
  if (auto blocking = firewallNames(findings, FirewallVerdict::Blocks); !blocking.empty()) {
    std::string commands;
    for (const auto& f : findings)
      if (f.verdict == FirewallVerdict::Blocks && !f.detail.empty()) commands += (commands.empty() ? "" : " e ") + f.detail;
    return fail(fmt::format("a firewall {} deste computador está ativa e bloqueia a porta {}: o servidor de dados "
                            "escuta em {}, mas outros computadores da rede local não o alcançam; para liberar a "
                            "porta, execute: {}",
                            blocking, port, where, commands));
  }
  if (firewallNames(findings, FirewallVerdict::Unknown).empty()) return ok();
  std::string checked;
  for (const auto& f : findings) {
    if (f.verdict != FirewallVerdict::Unknown) continue;
    // Each unknown finding is listed with its detail, or with a fixed text when it has none: "A:
    // estado desconhecido; B: timeout".
    checked += (checked.empty() ? "" : "; ") + f.firewall + ": " + (f.detail.empty() ? "estado desconhecido" : f.detail);
  }
  return fail(fmt::format("não foi possível verificar se a firewall deste computador bloqueia a porta {} ({}); o "
                          "servidor de dados escuta em {}; se outros computadores da rede local não o alcançarem, "
                          "libere a porta TCP {} na firewall (com ufw: sudo ufw allow {}/tcp)",
                          port, checked, where, port, port));
}

Status ensureDataServerLANAccess(const LANAccessDeps& deps, std::string_view, int port, const fs::path& phpPath,
                                 std::string_view listenHost) {
  if (port < 1) return fail("porta do servidor de dados inválida");
  // A null dependency selects the system's own implementation; callers may pass their own instead.
  PowerShellHost& ps = deps.powershell ? *deps.powershell : systemPowerShellHost();
  // This return keeps the two paths apart: the host firewall is not consulted when PowerShell is
  // available, and the listening address is used only in the report below.
  if (ps.available()) return prepareWindows(deps, ps, port, trimmed(phpPath.string()));
  HostFirewall& firewall = deps.firewall ? *deps.firewall : systemHostFirewall();
  return reportHostFirewalls(firewall.check(port), port, listenHost);
}

}  // namespace quorvel
