#pragma once
// What the browser window takes out of its page: an artifact (the source, the
// rendered document or the visible text) or the pair of calibration files,
// saved in one dated folder of the user's download folder per day.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "browser/control_protocol.h"

namespace quorvel {

class DesktopOpener;

struct PageArtifactKind {
  std::string_view kind;       // "source", "html", "text"
  std::string_view label;      // its display name
  std::string_view fileName;   // inside the dated folder
  std::string_view emptyText;  // the refusal when its content is blank
  std::string InternalBrowserCaptureResult::*content;
};

// The row of the trimmed kind; null for any other kind.
const PageArtifactKind* findPageArtifactKind(std::string_view kind);

// The artifact's content as captured, unchanged; blank content fails with the
// row's text (for the source, the capture's own source error when it has one).
Result<std::string> pageArtifactContent(const PageArtifactKind& kind, const InternalBrowserCaptureResult& capture);

// "quorvel-" and the day as YYYY-MM-DD.
std::string artifactFolderName(std::chrono::year_month_day day);
// The folder of today's local date inside the download folder (its seam:
// the XDG download folder, else ~/Downloads, else the data root); not created.
std::filesystem::path todaysArtifactFolder(const std::function<std::filesystem::path()>& downloads = {});

// Writes the kind's file in the folder (made with its parents), replacing an
// earlier one of the same day, and gives the artifact. An unknown kind fails
// with "artefato inválido".
Result<InternalBrowserArtifactResult> savePageArtifact(const std::filesystem::path& folder, std::string_view kind,
                                                       const InternalBrowserCaptureResult& capture);

// "sys_source.txt" (the source, else the rendered document when the source is
// blank) and "sys_text.txt" (the text), both as captured and possibly empty.
// A failure gives no result; a file written before it stays.
Result<InternalBrowserCalibrationResult> saveCalibrationCapture(const std::filesystem::path& folder,
                                                                const InternalBrowserCaptureResult& capture);

// The folder, or the file, with the desktop's program; a blank path fails
// with "pasta inválida" or "arquivo inválido".
Status openArtifactFolder(DesktopOpener& opener, std::string_view path);
Status openArtifactFile(DesktopOpener& opener, std::string_view path);

// The calibration files of a capture saved in the folder, then shown: the
// file manager with the source file selected, else the folder opened, else a
// failure that names the folder (the files stay). Reports where they went.
Result<InternalBrowserCalibrationResult> saveAndShowCalibration(const std::filesystem::path& folder,
                                                                const InternalBrowserCaptureResult& capture,
                                                                DesktopOpener& opener,
                                                                const std::function<void(std::string_view)>& feedback);

// Longer artifacts are not shown in a dialog: the saved file is opened instead.
inline constexpr std::size_t kArtifactDisplayLimit = 262144;

// The notice after an artifact that was not shown in a dialog: the label and
// what happened to it (opened or not; copied when short enough to have been shown).
std::string artifactSavedNotice(std::string_view label, bool opened, std::size_t contentBytes,
                                const std::filesystem::path& savedPath);
// After the calibration files were saved and shown.
std::string calibrationSavedNotice(const std::filesystem::path& folder);
// When neither the file manager nor the folder could be opened; the files stay.
std::string calibrationNotShownText(const std::filesystem::path& folder);

}  // namespace quorvel
