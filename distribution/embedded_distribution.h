#pragma once
// The distribution the running executable carries, read once before the App
// is built: its manifest completed, its own data root, its app unpacked.
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "base/error.h"
#include "core/launch/distribution_runtime.h"
#include "distribution/extraction.h"

namespace quorvel {

// The data root's folder name: the app id and the identifier by the
// identifier rule, "sem-licenca" in place of an identifier that gives "app".
std::string distributionDataRootName(const DistributionManifest& manifest);
// <roaming>/quorvel/distributed/<name>; not created.
std::filesystem::path distributionDataRoot(const DistributionManifest& manifest);
// The manifest as the program runs it: the app id by the identifier rule, a
// blank name as the app id, empty site and contact as the build's own.
Result<DistributionManifest> completeDistributionManifest(DistributionManifest manifest);

// Which process of a distribution is starting. Its app's browser window
// (`--open-internal-browser`, started by the app's skill) runs on the same data
// root, where the app's window looks for it, but leaves the app folder alone:
// the app's window is serving it.
enum class DistributedProcess { AppWindow, BrowserWindow };
DistributedProcess distributedProcessOf(std::span<const std::string> args);

// None when the file cannot be read or carries no payload; the payload's
// error otherwise. The payload is read where it lies in the file; only the
// app's window unpacks the app.
Result<std::optional<DistributionRuntime>> loadEmbeddedDistribution(
    const std::filesystem::path& executable, const UnpackLimits& limits = {},
    DistributedProcess process = DistributedProcess::AppWindow);
// The same for the running executable.
Result<std::optional<DistributionRuntime>> loadEmbeddedDistribution(
    DistributedProcess process = DistributedProcess::AppWindow);

}  // namespace quorvel
