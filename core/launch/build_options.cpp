/*
 * Converts the builder's options to JSON and back under the same six keys. Reading is lenient: bad
 * input costs the affected fields, never an error.
 */
#include "core/launch/build_options.h"

namespace quorvel {

OrderedJson toJson(const DistributionBuildOptions& o) {
  OrderedJson j;
  j["vendor_name"] = o.vendor_name;
  j["vendor_site_url"] = o.vendor_site_url;
  j["support_channel"] = o.support_channel;
  j["white_label"] = o.white_label;
  j["generate_zip"] = o.generate_zip;
  j["generate_installer"] = o.generate_installer;
  return j;
}

DistributionBuildOptions parseDistributionBuildOptions(std::string_view text) {
  auto doc = parseJson(text);
  // Broken text, and valid JSON that is not an object, such as [] or null, give the defaults.
  if (!doc || !doc->is_object()) return {};
  DistributionBuildOptions o;
  // A missing key or a wrong type keeps the default: {"white_label": "true", "generate_zip": true}
  // sets only generate_zip, because "true" is a text.
  auto str = [&](const char* key, std::string& out) {
    if (auto it = doc->find(key); it != doc->end() && it->is_string()) out = it->get<std::string>();
  };
  auto flag = [&](const char* key, bool& out) {
    if (auto it = doc->find(key); it != doc->end() && it->is_boolean()) out = it->get<bool>();
  };
  str("vendor_name", o.vendor_name);
  str("vendor_site_url", o.vendor_site_url);
  str("support_channel", o.support_channel);
  flag("white_label", o.white_label);
  flag("generate_zip", o.generate_zip);
  flag("generate_installer", o.generate_installer);
  return o;
}

}  // namespace quorvel
