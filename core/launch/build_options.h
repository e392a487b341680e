#pragma once
// The distribution builder's options as the front end sees them.
#include <string>
#include <string_view>

#include "base/json.h"

namespace quorvel {

struct DistributionBuildOptions {
  std::string vendor_name;
  std::string vendor_site_url;
  std::string support_channel;
  bool white_label = false;
  bool generate_zip = false;
  bool generate_installer = false;
};

OrderedJson toJson(const DistributionBuildOptions& options);
// The stored JSON text; a text that does not parse leaves every field empty.
DistributionBuildOptions parseDistributionBuildOptions(std::string_view text);

}  // namespace quorvel
