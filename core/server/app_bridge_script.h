#pragma once
// The global-hotkey bridge that a distributed app's HTML pages receive: it
// turns the page's hotkey calls into jobs of the global-hotkeys skill and
// relays hotkey presses back into the page.
#include <string>
#include <string_view>

namespace quorvel {

// One <script> element for the app (the normalised id is written as a JSON text).
std::string servedAppBridgeScript(std::string_view appID);
// The document with the script right before its last "</body>" (letter case
// ignored), else its last "</html>", else at its end.
std::string injectServedAppBridge(std::string_view document, std::string_view appID);
// Whether the rest of an app path names an HTML document: empty, "/", or an
// ".html"/".htm" extension in any letter case.
bool isBridgeDocumentPath(std::string_view rest);

}  // namespace quorvel
