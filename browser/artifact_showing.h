#pragma once
// How a page artifact taken through the window's menus reaches its user: in
// the front end's dialog while the window shows the front end's own page, in a
// dialog drawn inside any other page, or, when neither shows it (too long, or
// refused), by opening the saved file; with a notice of what happened.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "browser/control_protocol.h"

namespace quorvel {

// What showing an artifact uses of the window's host.
class ArtifactShowcase {
 public:
  virtual ~ArtifactShowcase() = default;
  // Whether the window shows the front end's own page.
  virtual bool showsBootstrapPage() = 0;
  // The front end's artifact event; false when it was not sent.
  virtual bool sendToFrontEnd(const InternalBrowserArtifactResult& artifact) = 0;
  // The dialog drawn inside the page; an error when it did not answer.
  virtual Status showInPage(std::string_view title, std::string_view content, std::string_view savedPath) = 0;
  // The saved file with the desktop's program; `asText` asks for a text
  // viewer, so that a rendered document's scripts never run from a local file.
  virtual Status openFile(const std::filesystem::path& file, bool asText) = 0;
  // The file manager with the file selected.
  virtual Status revealFile(const std::filesystem::path& file) = 0;
  // Progress and result notices of the menus.
  virtual void feedback(std::string_view text) = 0;
};

// Shows a saved artifact; what cannot be shown is opened (else revealed) and
// reported. Nothing here fails the menu action.
void showPageArtifact(const InternalBrowserArtifactResult& artifact, ArtifactShowcase& showcase);

// The front end's "internal-browser:artifact" argument: kind, title, content
// and saved path, trimmed, in that order as JSON text; none outside mode
// "internal-browser" or for blank content.
std::optional<std::string> artifactEventPayload(std::string_view kind, std::string_view title, std::string_view content,
                                                std::string_view savedPath, bool internalBrowserMode);

}  // namespace quorvel
