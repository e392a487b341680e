#pragma once
// Steps that other subsystems add to the catalogue operations. The App joins
// every module's; each list runs in module order and the first failure ends it.
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"

namespace quorvel {

struct SkillSwitch {
  std::string key;
  // Storing the app's skills with the key on, or with it off.
  std::function<Status(const std::string& appID)> on;
  std::function<void(const std::string& appID)> off;
};

// Where a subsystem takes the source of the apps that hold its skill: the
// file it is written to (in place of "index.html") and the steps after that.
struct SourceEntry {
  std::string skill;
  std::string file;
  std::vector<std::function<Status(const std::string& appID)>> saved;
};

struct CatalogueHooks {
  // Before a new source replaces the page of an app folder that has content.
  std::vector<std::function<Status(const std::string& appID)>> beforeSourceReplaced;
  // The first whose skill the app holds takes its source.
  std::vector<SourceEntry> sourceEntries;
  std::vector<SkillSwitch> skillSwitches;

  void append(const CatalogueHooks& other) {
    beforeSourceReplaced.insert(beforeSourceReplaced.end(), other.beforeSourceReplaced.begin(),
                                other.beforeSourceReplaced.end());
    sourceEntries.insert(sourceEntries.end(), other.sourceEntries.begin(), other.sourceEntries.end());
    skillSwitches.insert(skillSwitches.end(), other.skillSwitches.begin(), other.skillSwitches.end());
  }
};

// Runs each step in order; the first failure is returned.
inline Status runSteps(const std::vector<std::function<Status(const std::string&)>>& steps, const std::string& appID) {
  for (const auto& step : steps)
    if (auto s = step(appID); !s) return s;
  return ok();
}

}  // namespace quorvel
