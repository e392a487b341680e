/*
 * Decides where an artifact becomes visible and builds the JSON the front end receives for it.
 * Opening the saved file is the fallback for a dialog, and revealing it the fallback for opening.
 */
#include "browser/artifact_showing.h"

#include "base/identifier.h"
#include "base/json.h"
#include "browser/page_artifacts.h"

namespace quorvel {

void showPageArtifact(const InternalBrowserArtifactResult& artifact, ArtifactShowcase& showcase) {
  const bool displayable = artifact.content.size() <= kArtifactDisplayLimit;
  if (displayable) {
    const bool shown = showcase.showsBootstrapPage()
                           ? showcase.sendToFrontEnd(artifact)
                           : showcase.showInPage(artifact.label, artifact.content, artifact.savedPath).has_value();
    // A shown artifact ends here without a notice; a false or an error from either dialog falls
    // through to the file.
    if (shown) return;
  }
  const std::filesystem::path file = artifact.savedPath;
  const bool opened = showcase.openFile(file, artifact.kind == "html").has_value();
  if (!opened) (void)showcase.revealFile(file);
  showcase.feedback(artifactSavedNotice(artifact.label, opened, artifact.content.size(), file));
}

std::optional<std::string> artifactEventPayload(std::string_view kind, std::string_view title, std::string_view content,
                                                std::string_view savedPath, bool internalBrowserMode) {
  const auto body = trimSpace(content);
  // The blank test uses the trimmed content, so a text of spaces alone yields no event.
  if (!internalBrowserMode || body.empty()) return std::nullopt;
  OrderedJson payload;
  payload["kind"] = trimSpace(kind);
  payload["title"] = trimSpace(title);
  payload["content"] = body;
  payload["saved_path"] = trimSpace(savedPath);
  return dumpJson(payload);
}

}  // namespace quorvel
