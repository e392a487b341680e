/*
 * Switches an app's start at login on or off through one Desktop Entry file, and reports its
 * state. A request's action is folded to one of four names, then the manifest and the executable's
 * path give the target that both the status reader and the setter work on. No state is kept in
 * memory: after a write or a removal the setter reads the folder again, so a successful answer
 * describes what is on disk. Failures in reading or changing the entry still carry a status
 * record.
 */
#include "skills/startup/startup_skill.h"

#include <openssl/sha.h>

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "base/identifier.h"
#include "core/catalogue/desktop_shortcut.h"
#include "core/catalogue/skill_definitions.h"
#include "core/launch/launch_args.h"
#include "platform/autostart_entries.h"

namespace quorvel {
namespace {

// What status reading needs of an entry's [Desktop Entry] group.
struct EntryFields {
  // Set once the group's header has been seen and never cleared; a file without it is reported as
  // an error, not as disabled.
  bool group = false;
  // Empty when there is no Exec key at all, which differs from a key with an empty value: only the
  // latter is reported as the current value.
  std::optional<std::string> exec;
  bool hidden = false;
  bool autostartOff = false;
};

// Undoes the escapes of a string value: "a\sb" becomes "a b". An unknown pair such as "\q" keeps
// both characters, and a lone backslash at the end stays.
std::string unescapeValue(std::string_view v) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    // The test for the last character also keeps the increment in the switch within the text.
    if (v[i] != '\\' || i + 1 == v.size()) {
      out += v[i];
      continue;
    }
    switch (v[++i]) {
      case 's': out += ' '; break;
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case '\\': out += '\\'; break;
      default:
        out += '\\';
        out += v[i];
    }
  }
  return out;
}

// Only lower-case "true" counts; "True" and "1" read as false.
bool isTrue(std::string_view v) { return trimSpace(v) == "true"; }

// When a key is repeated, the last one wins, also across repeated groups.
EntryFields readEntry(std::string_view text) {
  EntryFields f;
  bool inGroup = false;
  while (!text.empty()) {
    auto line = text.substr(0, text.find('\n'));
    // The clamp covers a last line without a newline: for "abc" the line's length plus one is 4,
    // but only 3 characters remain.
    text.remove_prefix(std::min(text.size(), line.size() + 1));
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto t = trimSpace(line);
    if (t.empty() || t.front() == '#') continue;
    if (t.front() == '[') {
      // Any other header ends the group, so an Exec under a desktop action is not taken for the
      // entry's own.
      inGroup = t == "[Desktop Entry]";
      f.group = f.group || inGroup;
      continue;
    }
    if (!inGroup) continue;
    const auto eq = t.find('=');
    if (eq == std::string_view::npos) continue;
    const auto key = trimSpace(t.substr(0, eq));
    // Only the first blanks after "=" are the separator's; the value keeps the rest.
    auto value = line.substr(line.find('=') + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    // Only the string escapes are undone; quotes around the path remain part of the value.
    if (key == "Exec") f.exec = unescapeValue(value);
    else if (key == "Hidden") f.hidden = isTrue(value);
    else if (key == "X-GNOME-Autostart-enabled") f.autostartOff = trimSpace(value) == "false";
  }
  return f;
}

// The four keys that successes and failures share. The flag is what the caller assumes until an
// entry has been read.
OrderedJson baseRecord(const StartupTarget& target, bool enabled) {
  return OrderedJson{{"available", true},
                     {"value_name", target.valueName},
                     {"command", target.command},
                     {"enabled", enabled}};
}

// Four digest bytes as two hex digits each, so the result has eight characters whatever the
// input's length.
std::string shortHash(std::string_view text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return fmt::format("{:02x}{:02x}{:02x}{:02x}", digest[0], digest[1], digest[2], digest[3]);
}

}  // namespace

Result<StartupSkillRequest> decodeStartupRequest(const LenientObject& body) {
  StartupSkillRequest r;
  if (auto s = body.readString("action", r.action); !s) return fail(s.error());
  // Absent and null leave the optional empty, so that normalize can tell "not given" from an
  // explicit false.
  if (const OrderedJson* v = body.find("enabled"); v && !v->is_null()) {
    bool on = false;
    if (auto s = body.readBool("enabled", on); !s) return fail(s.error());
    r.enabled = on;
  }
  return r;
}

Result<NormalizedStartupRequest> StartupSkillRequest::normalize() const {
  const std::string a = normalizeSkillAction(action);
  NormalizedStartupRequest out{.action = "", .enabled = enabled};
  // A request without an action only reads the status, so an empty body changes nothing.
  if (a.empty() || a == "get" || a == "query" || a == "status" || a == "get_status") out.action = "get_status";
  else if (a == "on" || a == "start" || a == "enable") out.action = "enable";
  else if (a == "off" || a == "stop" || a == "remove" || a == "disable") out.action = "disable";
  else if (a == "set" || a == "set_enabled") out.action = "set_enabled";
  else return fail("ação de Iniciar com o sistema inválida");
  // The flag matters to this action alone; "enable" together with enabled false still enables.
  if (out.action == "set_enabled" && !out.enabled) return fail("enabled obrigatório");
  return out;
}

// The file name is derived from this text, so changing how it is built would make entries already
// on disk impossible to find.
std::string startupValueName(const DistributionManifest& manifest) {
  for (const std::string* name : {&manifest.name, &manifest.app_id})
    if (auto t = trimSpace(*name); !t.empty()) return "Quorvel - " + std::string(t);
  return "Quorvel - Aplicativo";
}

std::string startupEntryFileName(std::string_view valueName) {
  return suggestIdentifier(valueName) + "-" + shortHash(valueName) + ".desktop";
}

std::string startupCommand(const std::filesystem::path& executable) { return desktopExecArgument(executable.string()); }

std::string startupEntryText(std::string_view valueName, const std::filesystem::path& executable) {
  // The last key is appended as plain text, so what desktopEntryText returns must end with a
  // newline and still be inside the [Desktop Entry] group.
  return desktopEntryText({.name = std::string(valueName),
                           .executable = executable,
                           .args = {},
                           .workdir = executable.parent_path(),
                           .icon = {}}) +
         "X-GNOME-Autostart-enabled=true\n";
}

StartupTarget startupTarget(const DistributionManifest& manifest, const std::filesystem::path& executable) {
  StartupTarget t;
  t.valueName = startupValueName(manifest);
  t.fileName = startupEntryFileName(t.valueName);
  t.executable = executable;
  t.command = startupCommand(executable);
  return t;
}

SkillResult startupStatus(AutostartEntries& entries, const StartupTarget& target) {
  // Starts as disabled, which is what each early return below reports.
  OrderedJson record = baseRecord(target, false);
  auto text = entries.read(target.fileName);
  if (!text) return std::unexpected(SkillFailure(text.error(), std::move(record)));
  // The outer result is the read itself, the inner optional the file: no file is a normal
  // "disabled", not a failure.
  if (!*text) return SkillOutcome{std::string(kStartupStatusRead), std::move(record)};
  const EntryFields fields = readEntry(**text);
  if (!fields.group) {
    const auto path = (entries.folder() / target.fileName).string();
    return std::unexpected(
        SkillFailure(Error("a entrada de início automático não é um arquivo Desktop Entry: " + path, ErrorKind::Invalid),
                     std::move(record)));
  }
  if (!fields.exec) return SkillOutcome{std::string(kStartupStatusRead), std::move(record)};
  const std::string& current = *fields.exec;
  // Independent of the path comparison: an entry left by a moved executable can be enabled and
  // still not match the current one.
  record["enabled"] = !trimSpace(current).empty() && !fields.hidden && !fields.autostartOff;
  record["current_value"] = current;
  // Paths differ by letter case here: the comparison is exact.
  record["matches_current_executable"] = trimSpace(current) == trimSpace(target.command);
  return SkillOutcome{std::string(kStartupStatusRead), std::move(record)};
}

// If the change fails, the record assumes the state before it: disabled for a failed write,
// enabled for a failed removal.
SkillResult setStartupEnabled(AutostartEntries& entries, const StartupTarget& target, bool on) {
  if (on) {
    if (auto s = entries.write(target.fileName, startupEntryText(target.valueName, target.executable)); !s)
      return std::unexpected(SkillFailure(s.error(), baseRecord(target, false)));
  } else if (auto s = entries.remove(target.fileName); !s) {
    return std::unexpected(SkillFailure(s.error(), baseRecord(target, true)));
  }
  auto status = startupStatus(entries, target);
  // Only a successful reading gets the new message; a failed one is returned as it is.
  if (status) status->message = std::string(on ? kStartupEnabled : kStartupDisabled);
  return status;
}

SkillResult runStartupSkill(const StartupDeps& deps, const NormalizedStartupRequest& request) {
  // The route's precheck tests the same, but this function can also be called directly, and the
  // manifest is needed below.
  if (!deps.distribution) return std::unexpected(SkillFailure(Error(std::string(kStartupOnlyDistributed))));
  auto exe = deps.executablePath ? deps.executablePath() : currentExecutablePath();
  if (!exe) return std::unexpected(SkillFailure(exe.error().wrap("não foi possível identificar o executável atual")));
  const StartupTarget target = startupTarget(deps.distribution->manifest, *exe);
  AutostartEntries& entries = deps.entries ? *deps.entries : systemAutostartEntries();
  if (request.action == "get_status") return startupStatus(entries, target);
  // normalize guarantees the flag for set_enabled; the fallback to false matters only for a
  // request built by hand.
  const bool on = request.action == "enable" || (request.action == "set_enabled" && request.enabled.value_or(false));
  return setStartupEnabled(entries, target, on);
}

SkillRoute startupRoute(StartupDeps deps) {
  // The route's functions keep copies of these raw pointers, so the distribution and any given
  // entries object must outlive the route.
  const DistributionRuntime* distribution = deps.distribution;
  return makeSkillRoute(SkillDef<StartupSkillRequest, NormalizedStartupRequest>{
      .key = kStartupWindowsSkill.key,
      .route = kStartupWindowsSkill.route,
      .received = "Solicitação recebida. Processando inicialização com o sistema.",
      .precheck = [distribution](std::string_view) -> std::optional<SkillRefusal> {
        if (distribution) return std::nullopt;
        return SkillRefusal{400, std::string(kStartupOnlyDistributed)};
      },
      .decode = decodeStartupRequest,
      .run = [deps](const NormalizedStartupRequest& r, SkillContext&) { return runStartupSkill(deps, r); },
  });
}

}  // namespace quorvel
