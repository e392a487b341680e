/*
 * Judges whether the host's firewalls let an inbound TCP connection reach a given port, by running
 * ufw and nft and reading their text output. The check gives one finding per firewall, ufw first,
 * and a failure with one does not stop the other. The readers take plain text and a port and start
 * no process themselves. They walk the text line by line in rule order, because the first rule
 * that decides the port settles a ufw listing or an nft chain. A blocking finding carries a
 * command as its detail.
 */
#include <cctype>
#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <system_error>

#include "platform/host_firewall.h"

namespace quorvel {

namespace fs = std::filesystem;

namespace {

// Applies to each tool run separately, so a check in which both hang lasts roughly twice this.
constexpr auto kProbeLimit = std::chrono::seconds(3);
constexpr std::string_view kNotInstalled = "não instalado";
constexpr std::string_view kNoRight = "sem permissão para ler as regras";

// The result views the caller's text, which must outlive it. The casts matter: isspace is
// undefined for a negative char.
std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Unlike lines(), this returns copies, so the words stay valid on their own.
std::vector<std::string> words(std::string_view line) {
  std::vector<std::string> out;
  std::istringstream in{std::string(line)};
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// Views into the text, blank lines included. A final newline adds no empty line: "a\n" gives one
// entry.
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto end = text.find('\n');
    out.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

std::optional<int> number(std::string_view s) {
  // Five digits hold every port, and the cap keeps v at 99999 or less, so it cannot overflow.
  if (s.empty() || s.size() > 5) return std::nullopt;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

// "22", "60000-60010" (nft) or "60000:60010" (ufw).
bool portItemMatches(std::string_view item, int port, char rangeMark) {
  item = trim(item);
  // Both ends are inclusive: 6000:6010 matches 6000, 6005 and 6010. A missing or non-numeric end
  // matches nothing.
  if (auto mark = item.find(rangeMark); mark != std::string_view::npos) {
    auto low = number(item.substr(0, mark)), high = number(item.substr(mark + 1));
    return low && high && *low <= port && port <= *high;
  }
  auto v = number(item);
  return v && *v == port;
}

// For port 443 in "80,443", the item 80 fails, "80," is dropped, and the rest matches.
bool portListMatches(std::string_view list, int port, char rangeMark) {
  while (!list.empty()) {
    auto comma = list.find(',');
    if (portItemMatches(list.substr(0, comma), port, rangeMark)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

FirewallFinding finding(std::string_view name, FirewallVerdict verdict, std::string detail = {}) {
  return {std::string(name), verdict, std::move(detail)};
}

// A ufw "To" token that names ports: "22", "22/tcp", "80,443/tcp", "6000:6010/tcp".
enum class UfwTarget { NotPorts, Other, Port };
// For port 443, "80,443/tcp" is Port, "443/udp" and "22/tcp" are Other, and "Anywhere" is
// NotPorts, since it holds letters.
UfwTarget ufwTarget(std::string_view token, int port) {
  std::string_view ports = token, proto;
  if (auto slash = token.find('/'); slash != std::string_view::npos) {
    ports = token.substr(0, slash);
    proto = token.substr(slash + 1);
  }
  if (ports.empty() || ports.find_first_not_of("0123456789,:") != std::string_view::npos) return UfwTarget::NotPorts;
  // A token with no protocol covers TCP too, so only a named protocol other than tcp rules it out.
  if (!proto.empty() && proto != "tcp") return UfwTarget::Other;
  return portListMatches(ports, port, ':') ? UfwTarget::Port : UfwTarget::Other;
}

std::optional<fs::path> tool(std::string_view name) {
  // A name holding "/" comes back from findExecutable unchanged, hence the test for an absolute
  // path.
  if (auto found = findExecutable(std::string(name)); found && fs::path(*found).is_absolute()) return *found;
  // Administrators' tools live outside an ordinary user's PATH.
  for (const char* dir : {"/usr/sbin", "/sbin"}) {
    // With an error code, a folder that cannot be examined counts as not found instead of
    // throwing.
    std::error_code ec;
    fs::path candidate = fs::path(dir) / name;
    if (fs::is_regular_file(candidate, ec)) return candidate;
  }
  return std::nullopt;
}

}  // namespace

// The settings tell only whether ufw is on, never what it does with a port. So "no" gives
// Inactive, while "yes" stays Unknown with a note that it is active.
FirewallFinding readUfwConf(std::string_view conf) {
  for (auto line : lines(conf)) {
    line = trim(line);
    if (!line.starts_with("ENABLED=")) continue;
    std::string value(trim(line.substr(8)));
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'')) value = value.substr(1, value.size() - 2);
    if (value == "no") return finding("ufw", FirewallVerdict::Inactive);
    if (value == "yes") return finding("ufw", FirewallVerdict::Unknown, "ativa; " + std::string(kNoRight));
  }
  return finding("ufw", FirewallVerdict::Unknown, std::string(kNoRight));
}

// Expects the order of "ufw status verbose": status, defaults, a dashed divider, then rules. For
// port 8080, "22/tcp ALLOW IN Anywhere" is passed over as another port's rule, and a following
// "8080/tcp DENY IN Anywhere" returns Blocks. If no rule matches, the incoming default decides.
FirewallFinding readUfwStatus(std::string_view output, int port) {
  const std::string open = "sudo ufw allow " + std::to_string(port) + "/tcp";
  bool active = false, seenStatus = false, rules = false;
  FirewallVerdict fallback = FirewallVerdict::Blocks;  // ufw's own default for incoming
  for (auto raw : lines(output)) {
    auto line = trim(raw);
    if (line.starts_with("Status:")) {
      seenStatus = true;
      active = trim(line.substr(7)) == "active";
      if (!active) return finding("ufw", FirewallVerdict::Inactive);
      continue;
    }
    if (line.starts_with("Default:")) {
      auto in = line.find("(incoming)");
      // From "Default: deny (incoming), allow (outgoing)" this cuts the text between the colon and
      // "(incoming)", leaving "deny". Without the marker, the last word of the line is taken.
      auto policy = words(line.substr(8, in == std::string_view::npos ? std::string_view::npos : in - 8));
      if (!policy.empty()) fallback = policy.back() == "allow" ? FirewallVerdict::Allows : FirewallVerdict::Blocks;
      continue;
    }
    // The divider separates the column headings from the rules; until it is seen, other lines are
    // not read as rules.
    if (line.starts_with("--")) {
      rules = true;
      continue;
    }
    if (!rules || line.empty()) continue;
    // ufw takes the first rule that matches, in the order it lists them.
    auto w = words(line);
    // The action word splits the columns: what stands before it is the target, and the word after
    // it may give the direction.
    std::size_t action = 0;
    while (action < w.size() && w[action] != "ALLOW" && w[action] != "DENY" && w[action] != "REJECT" &&
           w[action] != "LIMIT")
      ++action;
    if (action == w.size()) continue;
    if (action + 1 < w.size() && w[action + 1] == "OUT") continue;
    bool anyPort = false, thisPort = false, otherPorts = false;
    for (std::size_t i = 0; i < action; ++i) {
      if (w[i] == "Anywhere") anyPort = true;
      switch (ufwTarget(w[i], port)) {
        case UfwTarget::Port: thisPort = true; break;
        case UfwTarget::Other: otherPorts = true; break;
        case UfwTarget::NotPorts: break;
      }
    }
    // A rule counts if it names this port, or if it says "Anywhere" and names no other port. A
    // target with neither decides nothing.
    if (!thisPort && (otherPorts || !anyPort)) continue;
    // LIMIT only caps the rate of connections, so the port is still reachable.
    const bool allow = w[action] == "ALLOW" || w[action] == "LIMIT";
    return allow ? finding("ufw", FirewallVerdict::Allows) : finding("ufw", FirewallVerdict::Blocks, open);
  }
  // Without a "Status:" line the text is not the expected report, so the built-in default must not
  // be passed off as an answer.
  if (!seenStatus) return finding("ufw", FirewallVerdict::Unknown, "resposta não reconhecida");
  return fallback == FirewallVerdict::Allows ? finding("ufw", FirewallVerdict::Allows)
                                             : finding("ufw", FirewallVerdict::Blocks, open);
}

namespace {

struct NftRule {
  bool aboutPort = false;     // names this TCP port as its destination
  bool unconditional = false; // matches every packet
  std::string verdict;        // accept, drop, reject, or empty
};

// One rule line of a chain, as far as an inbound connection to the port goes.
std::optional<NftRule> readNftRule(const std::vector<std::string>& w, int port) {
  NftRule rule;
  // Counts the leading words that are match conditions. In "tcp dport 22 counter accept" the
  // action part begins at "counter", so this becomes 3.
  std::size_t statements = w.size();
  for (std::size_t i = 0; i < w.size(); ++i) {
    const auto& t = w[i];
    if (t == "accept" || t == "drop" || t == "reject") {
      if (rule.verdict.empty()) rule.verdict = t;
      statements = std::min(statements, i);
    }
    if (t == "counter" || t == "log" || t == "jump" || t == "goto" || t == "queue")
      statements = std::min(statements, i);
  }
  // A line with no verdict of its own, such as a bare counter, decides nothing.
  if (rule.verdict.empty()) return std::nullopt;
  // "counter drop" has no condition before its action, so it applies to every packet.
  rule.unconditional = statements == 0;
  for (std::size_t i = 0; i < statements; ++i) {
    // Rules for connections already set up never decide a new one.
    if (w[i] == "state" && i > 0 && w[i - 1] == "ct" && i + 1 < statements &&
        w[i + 1].find("new") == std::string::npos)
      return std::nullopt;
    if (w[i] != "dport" || i == 0) continue;
    if (w[i - 1] == "udp") return std::nullopt;
    if (i + 1 >= statements || w[i + 1] == "!=") return std::nullopt;
    std::string set;
    if (w[i + 1] == "{") {
      // The spaced set is joined for portListMatches: "{ 22, 80-90 }" becomes "22,80-90", which
      // matches port 85 through the range.
      for (std::size_t j = i + 2; j < statements && w[j] != "}"; ++j) set += w[j];
    } else {
      set = w[i + 1];
    }
    rule.aboutPort = portListMatches(set, port, '-');
    if (!rule.aboutPort) return std::nullopt;
  }
  return rule;
}

}  // namespace

// Follows the nesting by brace depth: tables open at 0, chains at 1, and a chain's content is at
// 2. In an input chain with policy drop and the rule "tcp dport 22 accept", port 22 is allowed
// because the rule overrides the policy, while port 80 falls to the policy and is blocked.
FirewallFinding readNftRuleset(std::string_view output, int port) {
  int depth = 0;
  std::string family, table, chain, policy;
  bool inChain = false, inputHook = false, anyInput = false;
  std::optional<bool> ruleBlocks;  // the first rule of the chain that decides the port
  std::optional<FirewallFinding> blocked;
  for (auto raw : lines(output)) {
    auto line = trim(raw);
    auto w = words(line);
    if (depth == 0 && w.size() >= 3 && w[0] == "table") {
      // "table inet filter {" has four words; the three-word form omits the family, which nft
      // takes as ip.
      family = w.size() >= 4 ? w[1] : "ip";
      table = w.size() >= 4 ? w[2] : w[1];
    } else if (depth == 1 && w.size() >= 2 && w[0] == "chain") {
      inChain = true;
      chain = w[1];
      inputHook = false;
      ruleBlocks.reset();
      // A base chain that states no policy accepts.
      policy = "accept";
    } else if (inChain && depth == 2 && line.starts_with("type ")) {
      inputHook = line.find("hook input") != std::string_view::npos;
      if (auto at = line.find("policy "); at != std::string_view::npos) {
        auto rest = line.substr(at + 7);
        policy = std::string(rest.substr(0, rest.find_first_of("; ")));
      }
    } else if (inChain && depth == 2 && inputHook && !ruleBlocks) {
      if (auto rule = readNftRule(w, port)) {
        const bool blocks = rule->verdict != "accept";
        if (rule->aboutPort || (rule->unconditional && blocks)) ruleBlocks = blocks;
      }
    }
    // Counted after the line is handled, so a header is read at its outer depth. A set written on
    // one line opens and closes, leaving the depth unchanged.
    for (char c : line) depth += c == '{' ? 1 : c == '}' ? -1 : 0;
    if (depth < 0) depth = 0;
    if (inChain && depth <= 1) {
      inChain = false;
      if (!inputHook) continue;
      // Every input chain must let the connection through.
      anyInput = true;
      // The first blocking chain is kept for the report; a later chain that accepts cannot undo
      // it.
      if ((ruleBlocks ? *ruleBlocks : policy == "drop") && !blocked)
        blocked = finding("nftables", FirewallVerdict::Blocks,
                          "sudo nft insert rule " + family + " " + table + " " + chain + " tcp dport " +
                              std::to_string(port) + " accept");
    }
  }
  if (blocked) return *blocked;
  return finding("nftables", anyInput ? FirewallVerdict::Allows : FirewallVerdict::Inactive);
}

std::vector<FirewallFinding> LinuxHostFirewall::check(int port) {
  std::vector<FirewallFinding> out;
  auto run = [&](const fs::path& exe, std::vector<std::string> args) {
    return launcher_.runWithDeadline({.exe = exe, .args = std::move(args), .workdir = {}, .deadline = kProbeLimit,
                                      .mergeOutput = true});
  };

  if (auto ufw = tool("ufw"); !ufw) {
    out.push_back(finding("ufw", FirewallVerdict::Unknown, std::string(kNotInstalled)));
  } else if (auto r = run(*ufw, {"status", "verbose"}); r && r->status()) {
    out.push_back(readUfwStatus(r->out, port));
  } else {
    // Without root ufw answers nothing; its settings file still says whether it is on.
    std::ifstream conf(ufwConf_);
    std::stringstream text;
    text << conf.rdbuf();
    out.push_back(conf ? readUfwConf(text.str()) : finding("ufw", FirewallVerdict::Unknown, std::string(kNoRight)));
  }

  if (auto nft = tool("nft"); !nft) {
    out.push_back(finding("nftables", FirewallVerdict::Unknown, std::string(kNotInstalled)));
  } else if (auto r = run(*nft, {"list", "ruleset"}); r && r->status()) {
    out.push_back(readNftRuleset(r->out, port));
  } else {
    out.push_back(finding("nftables", FirewallVerdict::Unknown, std::string(kNoRight)));
  }
  return out;
}

HostFirewall& systemHostFirewall() {
  static LinuxHostFirewall firewall;
  return firewall;
}

}  // namespace quorvel
