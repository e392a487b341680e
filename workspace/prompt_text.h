#pragma once
// The text an outside AI assistant gets for one app: the user's guidelines,
// the app's data, the documentation of its skills, its requirement notes, a
// note on its saved page and the program's own guidelines. The app's source
// itself never goes in: the user attaches the file when the assistant needs it.
#include <string>
#include <string_view>
#include <vector>

#include "core/catalogue/database.h"
#include "core/catalogue/skill_catalogue.h"

namespace quorvel {

// An embedded file ("prompts/..."), whole and trimmed, CR LF read as LF; "" when missing.
std::string promptFileText(std::string_view path);

// The program's guidelines for an app with these enabled skills: the embedded
// text as it stands, or, with the data server among them, rebuilt so that the
// PHP architecture comes first and the paragraphs about a lone index.html go.
std::string internalPromptTextForSkills(const std::vector<SkillInfo>& enabledSkills);

struct PromptSubject {
  std::string guidelines;  // the user's general guidelines
  ManagedApp app;
  std::vector<SkillInfo> enabledSkills;  // selectable ones, catalogue order
  std::vector<SkillInfo> alwaysOnSkills;
  std::vector<Requirement> requirements;  // in creation order
  // "index.html" or "index.php" when the app folder holds one; else empty.
  std::string savedEntryName;
};

// The entry file the assistant is to write: "index.php" for a data-server app.
std::string expectedEntryName(const std::vector<SkillInfo>& enabledSkills);

std::string assemblePrompt(const PromptSubject& subject);

}  // namespace quorvel
