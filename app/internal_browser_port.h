#pragma once
// The internal-browser skill's way to this process's browser client: the
// browser's own address and window-state rules, and each command's record as
// the job's result carries it.
#include <memory>

#include "browser/browser_client.h"
#include "skills/internal_browser/internal_browser_skill.h"

namespace quorvel {

std::shared_ptr<InternalBrowserPort> internalBrowserSkillPort(std::shared_ptr<const InternalBrowserClient> client);

}  // namespace quorvel
