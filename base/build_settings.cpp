/*
 * Works out addresses at call time, from an environment variable if one is set and otherwise from
 * a default, often a path on the product site. Nothing is cached, so each call reads the
 * environment again.
 */
#include "base/build_settings.h"

#include <cstdlib>

namespace quorvel::settings {
namespace {

constexpr std::string_view kSite = "https://www.quorvel.example";

// A variable set to the empty string counts as unset.
std::string setting(const char* env, std::string_view fallback) {
  const char* v = std::getenv(env);
  return v && *v ? std::string(v) : std::string(fallback);
}

}  // namespace

// Addresses on the maker's site follow the site when only the site is pointed elsewhere.
std::string productSiteURL() { return setting("QUORVEL_PRODUCT_SITE_URL", kSite); }
// The suffix is appended as it stands, so the site value is expected without a final slash.
std::string supportURL() { return setting("QUORVEL_SUPPORT_URL", productSiteURL() + "/suporte"); }
// Does not follow the site; only its own variable moves it.
std::string supportWhatsAppURL() {
  return setting("QUORVEL_SUPPORT_WHATSAPP_URL", "https://wa.me/5500000000000");
}
// Has no variable of its own and moves only with the site.
std::string supportTutorialsURL() { return productSiteURL() + "#videos"; }
std::string productContactEmail() { return setting("QUORVEL_PRODUCT_CONTACT_EMAIL", "contato@quorvel.example"); }
std::string productVersionDocumentURL() {
  return setting("QUORVEL_PRODUCT_VERSION_DOCUMENT_URL", productSiteURL() + "/download/version.json");
}
std::string productMinimumVersionDocumentURL() {
  return setting("QUORVEL_PRODUCT_MINIMUM_VERSION_DOCUMENT_URL", productSiteURL() + "/download/minversion.json");
}
std::string productDownloadURL() {
  return setting("QUORVEL_PRODUCT_DOWNLOAD_URL", productSiteURL() + "/download/quorvel.exe");
}
std::string exampleGalleryURL() { return setting("QUORVEL_EXAMPLE_GALLERY_URL", productSiteURL() + "/apps"); }

}  // namespace quorvel::settings
