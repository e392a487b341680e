#pragma once
// Links of schemes other than http and https (mailto:, tel:, messenger links)
// opened with the program the desktop has for them.
#include <string>
#include <string_view>

#include "base/error.h"
#include "core/skill/skill_route.h"

namespace quorvel {

class DesktopOpener;

struct SchemeLinksSkillRequest {
  std::string action;
  std::string url;
  std::string href;
  std::string link;
};

struct NormalizedSchemeLinksRequest {
  std::string action;  // "open_link"
  std::string url;     // the link to launch
  std::string scheme;  // lower case
};

Result<SchemeLinksSkillRequest> decodeSchemeLinksRequest(const LenientObject& body);
Result<NormalizedSchemeLinksRequest> normalizeSchemeLinksRequest(const SchemeLinksSkillRequest& request);
// Whether the value is nothing but its scheme and ":" or "://".
bool isBareSchemeLaunch(std::string_view value, std::string_view scheme);
// Hands the trimmed link, as one argument, to the desktop's handler; returns
// once the handler started.
Status launchSchemeURL(DesktopOpener& opener, std::string_view link);
SkillResult runSchemeLinksSkill(const NormalizedSchemeLinksRequest& request, DesktopOpener& opener);

// Null opener: the system's own.
SkillRoute schemeLinksRoute(DesktopOpener* opener = nullptr);

}  // namespace quorvel
