#pragma once
// The list of skills the program offers to app pages, and the questions
// every subsystem asks of it: which keys are real, and does an app have one.
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/catalogue/database.h"
#include "base/error.h"
#include "core/catalogue/catalogue_hooks.h"
#include "core/catalogue/skill_definitions.h"
#include "base/json.h"
#include "core/launch/distribution_runtime.h"

namespace quorvel {

// In catalogue order, which every listing follows.
std::span<const SkillDefinition> skillCatalogue();
const SkillDefinition* findSkillByKey(std::string_view key);
const SkillDefinition* findSkillByRoute(std::string_view route);

// Trimmed selectable keys, each once, in catalogue order; anything else dropped.
std::vector<std::string> normalizeSkillKeys(const std::vector<std::string>& keys);
// The embedded documentation text of a skill, trimmed; empty when missing.
std::string skillPromptText(std::string_view fileName);

struct SkillInfo {
  std::string key;
  std::string route;
  std::string name;
  std::string description;
  std::string prompt_file;
  std::string prompt_text;
  bool enabled = false;
};
OrderedJson toJson(const SkillInfo& info);

// The selectable skills, with `enabled` for the app asked about (none for an
// empty id). Available in a distribution as well.
Result<std::vector<SkillInfo>> ListSkills(Database& db, std::string_view appID);
std::vector<SkillInfo> alwaysOnSkillInfos();
// Stores the app's cleaned keys in one transaction, then runs each skill
// switch of the hooks for its key turned on or off.
Status SetAppSkills(Database& db, const CatalogueHooks& hooks, std::string_view appID, const std::vector<std::string>& keys);
// Always-on skills: yes; the embedded app of a distribution: its manifest;
// otherwise the stored row.
Result<bool> AppHasSkill(Database& db, const DistributionRuntime* runtime, std::string_view appID,
                         std::string_view key);

}  // namespace quorvel
