#pragma once
// What the rest of the program knows of a distribution: its manifest, its own
// data root, and the rule that locks the management operations inside one.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"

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
  DistributionManifest Manifest;
  std::filesystem::path RootDir;
  std::filesystem::path AppsRoot;
  std::filesystem::path AppDir;
};

// No effect outside a distribution (runtime null); inside one always refuses.
Status ensureManagementUnlocked(const DistributionRuntime* runtime);

}  // namespace quorvel
