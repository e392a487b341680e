#pragma once
// What the rest of the program knows of a distribution: its manifest, its own
// data root, and the rule that locks the management operations inside one.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/zip_reader.h"

namespace quorvel {

struct DistributionManifest {
  std::string app_id;
  std::string name;
  std::string description;
  std::string vendor_name;
  std::string vendor_email;
  std::string vendor_site_url;
  std::string support_channel;
  bool white_label = false;
  std::string distribution_id;
  std::string generated_at;
  std::string product_site_url;
  int local_server_port = 0;
  std::string bundle_sha1;
  std::vector<std::string> skills;
};

struct DistributionRuntime {
  DistributionManifest manifest;
  std::filesystem::path rootDir;
  std::filesystem::path appsRoot;
  std::filesystem::path appDir;
};

// No effect outside a distribution (runtime null); inside one always refuses.
// The operation table applies it first to every operation marked
// Management::Locked (core/module.h); the distribution builder calls it
// itself, after writing its options trace.
Status ensureManagementUnlocked(const DistributionRuntime* runtime);

// manifest.json as read: unknown keys are ignored, null leaves a field empty,
// a value of the wrong type fails; the parser's own error otherwise.
Result<DistributionManifest> parseDistributionManifest(std::string_view json);
inline constexpr std::string_view kInvalidBundleText = "bundle de distribuição inválido";
inline constexpr std::string_view kOpenBundleFailedText = "falha ao abrir bundle de distribuição";
inline constexpr std::string_view kNoManifestText = "bundle sem manifest.json";
// manifest.json is a few hundred bytes; a larger one is no manifest of ours.
inline constexpr std::uint64_t kMaxManifestSize = 1 << 20;

// The first entry named exactly "manifest.json" of the open payload archive.
Result<DistributionManifest> readArchiveManifest(zip_t* archive);
// The same of the payload ZIP held in memory.
Result<DistributionManifest> readDistributionManifest(std::string_view payload);

// Port n of the fixed-port candidates of an app and a distribution identifier,
// both used as given: always within 50000..61999.
int distributionPortCandidateAt(std::string_view appID, std::string_view distributionID, int n);

// Whether a relative ZIP entry path stays inside the folder it is unpacked into.
bool safeZipPath(std::string_view name);
bool distributionFileExists(const std::filesystem::path& path);

}  // namespace quorvel
