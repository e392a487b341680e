#pragma once
// The global-hotkey bridge that a distributed app's HTML pages receive: it
// turns the page's hotkey calls into jobs of the global-hotkeys skill and
// relays hotkey presses back into the page. The skill's unit registers it as
// the page script of its skill, beside its route.
#include <string>
#include <string_view>

namespace quorvel {

// One <script> element for the app (the normalised id is written as a JSON text).
std::string globalHotkeysPageScript(std::string_view appID);

}  // namespace quorvel
