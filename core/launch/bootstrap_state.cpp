/*
 * Gathers the start state from build settings, folders, launch fields and, in a distribution, its
 * manifest, then writes it as JSON. makeBootstrapState fills the struct and takes the page address
 * from bootstrapLaunchURL; toJson is a separate step that copies the fields under the same names.
 * The presence of a distribution decides which group of vendor fields is filled, and the other
 * group keeps its empty defaults.
 */
#include "core/launch/bootstrap_state.h"

#include "base/build_settings.h"
#include "base/identifier.h"
#include "base/paths.h"
#include "core/launch/distribution_runtime.h"

namespace quorvel {

// Every key is written even when its value is empty, so the page can read each one without testing
// for it. A new field has to be added here as well as in the struct.
OrderedJson toJson(const BootstrapState& s) {
  OrderedJson j;
  j["app_id"] = s.app_id;
  j["data_root"] = s.data_root;
  j["apps_root"] = s.apps_root;
  j["server_url"] = s.server_url;
  j["launch_mode"] = s.launch_mode;
  j["launch_app_id"] = s.launch_app_id;
  j["launch_app_name"] = s.launch_app_name;
  j["launch_description"] = s.launch_description;
  j["launch_url"] = s.launch_url;
  j["launch_error"] = s.launch_error;
  j["startup_error"] = s.startup_error;
  j["product_site_url"] = s.product_site_url;
  j["support_url"] = s.support_url;
  j["support_whatsapp_url"] = s.support_whatsapp_url;
  j["support_tutorials_url"] = s.support_tutorials_url;
  j["product_version"] = s.product_version;
  j["vendor_name"] = s.vendor_name;
  j["vendor_email"] = s.vendor_email;
  j["vendor_site_url"] = s.vendor_site_url;
  j["vendor_support"] = s.vendor_support;
  j["distribution_defaults"] = toJson(s.distribution_defaults);
  j["distribution_default_vendor_name"] = s.distribution_default_vendor_name;
  j["distribution_default_vendor_site_url"] = s.distribution_default_vendor_site_url;
  j["distribution_default_support"] = s.distribution_default_support;
  j["distribution_white_label"] = s.distribution_white_label;
  // null means there is no distribution, while [] means a distribution without skills.
  if (s.distribution_skills) j["distribution_skills"] = *s.distribution_skills;
  else j["distribution_skills"] = nullptr;
  j["example_gallery_url"] = s.example_gallery_url;
  return j;
}

std::string bootstrapLaunchURL(const LaunchState& l,
                               const std::function<std::string(std::string_view)>& launchURLForApp) {
  bool clean = l.launchError.empty() && l.startupError.empty();
  if (!clean) return {};
  // A one-app mode with an empty appID does not return here but goes on to the address test.
  if (showsOneApp(l.mode) && !l.appID.empty()) return launchURLForApp(l.appID);
  bool addressMode = l.mode == LaunchMode::AI || isAddressMode(l.mode);
  // Trimming only tests for a blank address; the url is returned as it stands.
  if (addressMode && !trimSpace(l.url).empty()) return l.url;
  return {};
}

BootstrapState makeBootstrapState(const BootstrapInputs& in,
                                  const std::function<std::string(std::string_view)>& launchURLForApp) {
  // Null outside a distribution, so each use of the manifest is guarded by it.
  const auto* dist = in.distribution;
  BootstrapState s;
  s.app_id = std::string(settings::kProductAppID);
  s.data_root = productRootDir().string();
  s.apps_root = productAppsDir().string();
  s.server_url = in.serverURL;
  s.launch_mode = std::string(launchModeName(in.launch.mode));
  s.launch_app_id = in.launch.appID;
  s.launch_app_name = in.launch.appName;
  s.launch_description = dist ? dist->manifest.description : std::string();
  s.launch_url = bootstrapLaunchURL(in.launch, launchURLForApp);
  s.launch_error = in.launch.launchError;
  s.startup_error = in.launch.startupError;
  s.product_site_url = settings::productSiteURL();
  s.support_url = settings::supportURL();
  s.support_whatsapp_url = settings::supportWhatsAppURL();
  s.support_tutorials_url = settings::supportTutorialsURL();
  s.product_version = std::string(settings::kProductVersion);
  s.example_gallery_url = settings::exampleGalleryURL();
  // In a distribution the builder's defaults stay empty, since they are copied only in the other
  // branch.
  if (dist) {
    s.vendor_name = std::string(trimSpace(dist->manifest.vendor_name));
    s.vendor_email = dist->manifest.vendor_email;
    s.vendor_site_url = dist->manifest.vendor_site_url;
    s.vendor_support = dist->manifest.support_channel;
    s.distribution_white_label = dist->manifest.white_label;
    // The assignment gives the optional a value even when the list is empty, which toJson then
    // writes as [].
    s.distribution_skills = in.distributionSkills;
  } else {
    // Outside a distribution the vendor's site and support channel stay empty, and white label
    // stays false.
    s.vendor_name = "ostrane";
    s.vendor_email = settings::productContactEmail();
    s.distribution_defaults = in.defaults;
    s.distribution_default_vendor_name = in.defaultVendorName;
    s.distribution_default_vendor_site_url = in.defaultVendorSiteURL;
    s.distribution_default_support = in.defaultSupport;
  }
  return s;
}

}  // namespace quorvel
