#pragma once
// The scripts that show a notice or an artifact inside the window's page
// (where the front end's own notice line and dialog are not on screen). Each
// is the body of an async function run in the page: it answers "no-body" on a
// page without a body, else "ok". Every outside text goes in as a JSON literal
// and reaches the page as text, never as markup.
#include <string>
#include <string_view>

#include "base/error.h"

namespace quorvel {

inline constexpr std::string_view kNoticeElementId = "__quorvel_internal_browser_notice";
inline constexpr std::string_view kArtifactDialogId = "__quorvel_internal_browser_artifact";

// A toast at the bottom right for 3.6 s after the latest notice, with the
// trimmed message.
std::string transientNoticeScript(std::string_view message);

// A dialog over the page: the title (else "Conteúdo da página"), "Salvo em: "
// and the path when given, "Copiar conteúdo" and "Fechar", and the content in
// a read-only text area. Fechar, a click beside the card or Escape close it.
// The three texts are trimmed; blank content is refused.
Result<std::string> artifactDialogScript(std::string_view title, std::string_view content, std::string_view savedPath);

}  // namespace quorvel
