#pragma once
// The distribution the running executable carries, read once before the App
// is built: its manifest completed, its own data root, its app unpacked.
#include <filesystem>
#include <optional>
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

// None when the file cannot be read or carries no payload; the payload's
// error otherwise. The payload is read where it lies in the file.
Result<std::optional<DistributionRuntime>> loadEmbeddedDistribution(const std::filesystem::path& executable,
                                                                    const UnpackLimits& limits = {});
// The same for the running executable.
Result<std::optional<DistributionRuntime>> loadEmbeddedDistribution();

}  // namespace quorvel
