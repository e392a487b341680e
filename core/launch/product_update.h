#pragma once
// Whether the maker's site offers a newer version of the program, or no longer
// allows this one, and the start of the separate updater that lies beside the
// executable. The program itself downloads nothing: the updater is given the
// address and does the download, its checks and the replacement.
#include <chrono>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "core/launch/launch_mode.h"
#include "base/http_client.h"
#include "base/json.h"
#include "core/launch/launch_args.h"
#include "core/launch/distribution_runtime.h"
#include "platform/process.h"

namespace quorvel {

struct ProductUpdateStatus {
  bool checked = false;  // at least one version document was read and understood
  bool available = false;
  bool required = false;  // the running version is below the minimum
  std::string current_version{};
  std::string latest_version{};
  std::string minimum_version{};
  std::string download_url{};
  std::string message{};
  bool operator==(const ProductUpdateStatus&) const = default;
};

OrderedJson toJson(const ProductUpdateStatus& status);

// What a check and a launch need from the process they run in.
struct ProductUpdateContext {
  // Inside a distribution, and in every window but the manager, nothing is checked.
  const DistributionRuntime* distribution = nullptr;
  LaunchMode launchMode = LaunchMode::Manage;
  // Null: the system launcher.
  ProcessLauncher* launcher = nullptr;
  std::function<Result<std::filesystem::path>()> executablePath = currentExecutablePath;
  // Why a document went unread; null: a line on standard error.
  std::function<void(std::string_view)> log{};
  std::chrono::milliseconds requestLimit{4000};
};

// Never fails: every problem with a document only leaves it unread (and logged).
ProductUpdateStatus checkProductUpdate(const ProductUpdateContext& context);

// Starts the updater without waiting for it; `version` is the target version
// (empty: the latest version of a fresh check).
Status launchProductUpdater(const ProductUpdateContext& context, std::string_view version);

inline constexpr std::size_t kVersionDocumentLimit = 65536;

struct RemoteProductVersion {
  std::string version;
  std::string downloadURL;  // only from the latest-version document
};

// Reads one version document; the error says why it counts as unread.
Result<RemoteProductVersion> fetchRemoteProductVersion(const HttpClient* client, std::string_view url,
                                                       bool minimumDocument);

// The text of the first key whose value is present, not null and not blank.
std::string firstStringFromMap(const Json& object, std::string_view fallback,
                               std::initializer_list<std::string_view> keys);

// Trimmed, outer quotes and one leading "v" then "V" removed.
std::string normalizeVersionString(std::string_view text);
// The numbers of a dotted version; an error for an empty or non-numeric part.
Result<std::vector<long long>> parseComparableVersion(std::string_view text);
// -1, 0 or 1; versions that cannot be compared count as equal.
int compareVersionStrings(std::string_view a, std::string_view b);

// The updater beside the executable, else in build/bin of its folder, else in
// build/bin of the folder above.
Result<std::filesystem::path> locateProductUpdaterExecutable(const std::filesystem::path& executablePath);

}  // namespace quorvel
