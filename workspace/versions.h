#pragma once
// Dated version snapshots kept in an app folder's "versoes" folder, with an
// optional observation each, and the operations the versions screen calls.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/time_stamp.h"
#include "core/launch/distribution_runtime.h"
#include "platform/desktop_opener.h"
#include "platform/window_shell.h"

namespace quorvel {

// One entry of the version list handed to the front end.
struct VersionInfo {
  std::string name;
  std::string created_at;  // shown form, from the stamp in the name
  std::string path;
  std::string observation;
  bool has_source = false;
};
void to_json(OrderedJson& j, const VersionInfo& v);
void to_json(Json& j, const VersionInfo& v);

// The content of ".quorvel-version.json".
struct VersionMeta {
  std::string observation;
};

inline constexpr std::string_view kVersionMetaFile = ".quorvel-version.json";

std::filesystem::path versionsDirPath(std::string_view appID);
std::filesystem::path versionDirPath(std::string_view appID, std::string_view versionName);
std::filesystem::path versionIndexPath(std::string_view appID, std::string_view versionName);

// The trimmed observation; empty when the file is missing or unreadable.
std::string readVersionMeta(const std::filesystem::path& versionDir);
// Writes the trimmed observation, or removes the file when it is empty.
Status writeVersionMeta(const std::filesystem::path& versionDir, std::string_view observation);

// The bytes of a version's "index.html"; an empty name reads the current entry file.
Result<std::string> readVersionSource(std::string_view appID, std::string_view versionName);

// Copies the app's content into a new dated version folder and returns its
// name; an empty name when the app folder holds nothing worth keeping.
// Never writes into a folder that already exists.
Result<std::string> createVersionSnapshotWithObservation(std::string_view appID, std::string_view observation,
                                                         Clock::time_point at = stampNow());

// Operations of the versions screen. Each refuses inside a distribution first.
Result<std::vector<VersionInfo>> ListVersions(std::string_view appID);
Status RestoreVersion(std::string_view appID, std::string_view versionName);
Status DeleteVersion(std::string_view appID, std::string_view versionName);
Status SetVersionObservation(std::string_view appID,
                             std::string_view versionName, std::string_view observation);
Result<std::string> GetVersionSource(std::string_view appID,
                                     std::string_view versionName);
// Asks the window for a file name and writes the source there; the path
// written, or an empty text when the user cancels.
Result<std::string> SaveVersionSourceAs(WindowShell& window,
                                        std::string_view appID, std::string_view versionName);
// Shows the app's "versoes" folder in the file manager, creating it first.
Status OpenVersionsFolder(DesktopOpener& opener, std::string_view appID);

}  // namespace quorvel
