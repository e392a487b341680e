#pragma once
// The Windows side of the interaction bot: one PowerShell script per action,
// run hidden in a single-threaded apartment (the clipboard needs one), that
// prints the action's record as one line of compact JSON.
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "skills/interaction_bot/interaction_bot_request.h"

namespace quorvel {

// The whole script of the request's action.
std::string buildInteractionBotScript(const NormalizedInteractionBotRequest& request);

// The lines that press the modifiers in order, press and release the key,
// then release the modifiers in reverse.
std::string buildInteractionKeyPressScript(const std::vector<unsigned>& modifiers, unsigned key);

// The arguments of the hidden PowerShell that runs a script.
std::vector<std::string> interactionPowerShellArgs(const std::string& script);

// The script's output as the job's record: its JSON when it reads as JSON,
// else the text under `output` (PowerShell may add warnings and still succeed).
OrderedJson interactionBotScriptResult(std::string_view output);

}  // namespace quorvel
