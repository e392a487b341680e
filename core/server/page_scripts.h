#pragma once
// The scripts the modules give an app's HTML pages (a skill's page bridge),
// put into the documents as they are served.
#include <string>
#include <string_view>

namespace quorvel {

// The document with the scripts right before its last "</body>" (letter case
// ignored), else its last "</html>", else at its end.
std::string injectPageScripts(std::string_view document, std::string_view scripts);
// Whether the rest of an app path names an HTML document: empty, "/", or an
// ".html"/".htm" extension in any letter case.
bool isBridgeDocumentPath(std::string_view rest);

}  // namespace quorvel
