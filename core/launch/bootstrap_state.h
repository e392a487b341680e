#pragma once
// The start state the front end asks for once when its page loads.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "core/launch/build_options.h"
#include "core/launch/launch_mode.h"

namespace quorvel {

struct DistributionRuntime;

// The launch fields of App, as start-up left them.
struct LaunchState {
  LaunchMode mode = LaunchMode::Manage;
  std::string appID;
  std::string url;
  std::string urlSuffix;
  std::string appName;
  std::string launchError;
  std::string startupError;
};

struct BootstrapState {
  std::string app_id;
  std::string data_root;
  std::string apps_root;
  std::string server_url;
  std::string launch_mode;
  std::string launch_app_id;
  std::string launch_app_name;
  std::string launch_description;
  std::string launch_url;
  std::string launch_error;
  std::string startup_error;
  std::string product_site_url;
  std::string support_url;
  std::string support_whatsapp_url;
  std::string support_tutorials_url;
  std::string product_version;
  std::string vendor_name;
  std::string vendor_email;
  std::string vendor_site_url;
  std::string vendor_support;
  DistributionBuildOptions distribution_defaults;
  std::string distribution_default_vendor_name;
  std::string distribution_default_vendor_site_url;
  std::string distribution_default_support;
  bool distribution_white_label = false;
  std::optional<std::vector<std::string>> distribution_skills;  // null outside a distribution
  // The welcome panel's gallery link: a build setting the page cannot know by itself.
  std::string example_gallery_url;
};

OrderedJson toJson(const BootstrapState& state);

// The page to show: the launched app's address in modes "app" and "distributed",
// the launch address in "ai", "internal-browser" and "remote-app"; empty after
// any start-up error.
std::string bootstrapLaunchURL(const LaunchState& launch,
                               const std::function<std::string(std::string_view appID)>& launchURLForApp);

struct BootstrapInputs {
  LaunchState launch;
  std::string serverURL;
  const DistributionRuntime* distribution = nullptr;
  // Outside a distribution: the builder's saved defaults.
  DistributionBuildOptions defaults;
  std::string defaultVendorName;
  std::string defaultVendorSiteURL;
  std::string defaultSupport;
  // In a distribution: the manifest's skills as the skill catalogue normalises them.
  std::vector<std::string> distributionSkills;
};

// Fills every key; the folders are created when missing.
BootstrapState makeBootstrapState(const BootstrapInputs& in,
                                  const std::function<std::string(std::string_view appID)>& launchURLForApp);

}  // namespace quorvel
