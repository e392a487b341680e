/*
 * Describes the skills an app can have and decides which are on. The fixed table kCatalogue is the
 * base: lookups, listings and key cleaning all walk it, so its order is theirs too. The catalogue
 * database stores each app's chosen keys, always-on skills need no stored row, and a
 * distribution's manifest can enable further ones for its own app. SetAppSkills stores a choice
 * first and then runs the switches in the hooks.
 */
#include "core/catalogue/skill_catalogue.h"

#include <algorithm>
#include <set>

#include "base/identifier.h"
#include "base/paths.h"
#include "base/resources.h"

namespace quorvel {
namespace {

// Catalogue order, which every listing follows.
constexpr SkillDefinition kCatalogue[] = {
    kSmtpEmailSkill,     kImapEmailSkill,     kInteractionBotSkill, kAdvancedCommandsSkill,
    kWebGetSkill,        kInternalBrowserSkill, kDataServerSkill,   kGlobalHotkeysSkill,
    kTaskSchedulerSkill, kStartupWindowsSkill, kSchemeLinksSkill,
};

SkillInfo infoOf(const SkillDefinition& def, bool enabled) {
  return SkillInfo{.key = std::string(def.key),
                   .route = std::string(def.route),
                   .name = std::string(def.name),
                   .description = std::string(def.description),
                   .prompt_file = std::string(def.promptFile),
                   .prompt_text = skillPromptText(def.promptFile),
                   .enabled = enabled};
}

}  // namespace

std::span<const SkillDefinition> skillCatalogue() { return kCatalogue; }

// The result points into the static table, so it stays valid for the whole run and is not the
// caller's to free; null means an unknown key.
const SkillDefinition* findSkillByKey(std::string_view key) {
  for (const auto& def : kCatalogue)
    if (def.key == key) return &def;
  return nullptr;
}

const SkillDefinition* findSkillByRoute(std::string_view route) {
  for (const auto& def : kCatalogue)
    if (def.route == route) return &def;
  return nullptr;
}

std::vector<std::string> normalizeSkillKeys(const std::vector<std::string>& keys) {
  // The transparent comparison lets contains look up def.key directly, without building a string
  // for it.
  std::set<std::string, std::less<>> wanted;
  for (const auto& key : keys) wanted.insert(std::string(trimSpace(key)));
  std::vector<std::string> out;
  // Walking the table instead of the input drops unknown, repeated and non-selectable keys and
  // fixes the order: for selectable a before b, {" b", "a", "b", "zzz"} gives {"a", "b"}.
  for (const auto& def : kCatalogue)
    if (def.selectable && wanted.contains(def.key)) out.emplace_back(def.key);
  return out;
}

// A name that ends up empty and a resource that does not exist both give empty text, so a skill
// without a prompt is still listed.
std::string skillPromptText(std::string_view fileName) {
  std::string name = safeFileName(trimSpace(fileName));
  if (name.empty()) return {};
  auto text = embeddedResource("prompts/" + name);
  if (!text) return {};
  return std::string(trimSpace(*text));
}

OrderedJson toJson(const SkillInfo& info) {
  return OrderedJson{{"key", info.key},
                     {"route", info.route},
                     {"name", info.name},
                     {"description", info.description},
                     {"prompt_file", info.prompt_file},
                     {"prompt_text", info.prompt_text},
                     {"enabled", info.enabled}};
}

Result<std::vector<SkillInfo>> ListSkills(Database& db, std::string_view appID) {
  std::vector<std::string> stored;
  // A blank id skips the query and lists every selectable skill as disabled.
  if (!trimSpace(appID).empty()) {
    auto keys = db.listAppSkills(normalizeIdentifier(appID));
    if (!keys) return fail(keys.error());
    stored = std::move(*keys);
  }
  std::vector<SkillInfo> list;
  for (const auto& def : kCatalogue) {
    if (!def.selectable) continue;
    bool enabled = std::find(stored.begin(), stored.end(), def.key) != stored.end();
    list.push_back(infoOf(def, enabled));
  }
  return list;
}

std::vector<SkillInfo> alwaysOnSkillInfos() {
  std::vector<SkillInfo> list;
  for (const auto& def : kCatalogue)
    if (def.alwaysOn) list.push_back(infoOf(def, true));
  return list;
}

Status SetAppSkills(Database& db, const CatalogueHooks& hooks, std::string_view appID, const std::vector<std::string>& keys) {
  const std::string id = normalizeIdentifier(appID);
  auto exists = db.appExists(id);
  if (!exists) return fail(exists.error());
  // Stops before anything is stored or switched for an app that does not exist.
  if (!*exists) return fail(std::string(kNoRowsText));

  const auto clean = normalizeSkillKeys(keys);
  if (auto s = db.replaceAppSkills(id, clean); !s) return s;

  // Switches run on every save, not just for skills that changed: on for each chosen key, off for
  // each other one, so both must tolerate repetition. A failing on ends the loop and returns its
  // error, with the new keys already stored and later switches not run.
  for (const auto& sw : hooks.skillSwitches) {
    if (std::find(clean.begin(), clean.end(), sw.key) != clean.end()) {
      if (sw.on)
        if (auto s = sw.on(id); !s) return s;
    } else if (sw.off) {
      sw.off(id);
    }
  }
  return ok();
}

Result<bool> AppHasSkill(Database& db, const DistributionRuntime* runtime, std::string_view appID,
                         std::string_view key) {
  const std::string id = normalizeIdentifier(appID);
  const SkillDefinition* def = findSkillByKey(trimSpace(key));
  if (!def) return false;
  // Answered before the manifest or the database is consulted, so it holds for any app id, even an
  // unknown one.
  if (def->alwaysOn) return true;
  // The manifest speaks only for the distribution's own app. It can turn a skill on but not off: a
  // key it lacks still falls through to the stored choice.
  if (runtime && normalizeIdentifier(runtime->manifest.app_id) == id) {
    auto listed = normalizeSkillKeys(runtime->manifest.skills);
    if (std::find(listed.begin(), listed.end(), key) != listed.end()) return true;
  }
  return db.appSkillEnabled(id, key);
}

}  // namespace quorvel
