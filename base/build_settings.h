#pragma once
// Values fixed when the program is built. The maker's addresses can be pointed
// elsewhere through the environment (QUORVEL_<NAME>, e.g. QUORVEL_PRODUCT_SITE_URL)
// so that tests can serve them from 127.0.0.1.
#include <string>
#include <string_view>

namespace quorvel::settings {

inline constexpr std::string_view kProductName = "Quorvel";
inline constexpr std::string_view kProductVersion = "1.0.135";
// The product's own app id, answered by the status route and stored as system/app_id.
inline constexpr std::string_view kProductAppID = "quorvel";
inline constexpr std::string_view kExecutableName = "quorvel";
inline constexpr std::string_view kUpdaterExecutableName = "update_quorvel";
inline constexpr int kDefaultPort = 49219;
// The origin of the front end's pages, served by the program's own scheme.
inline constexpr std::string_view kFrontEndOrigin = "quorvel://app";

std::string productSiteURL();
std::string supportURL();
std::string supportWhatsAppURL();
std::string supportTutorialsURL();  // productSiteURL() + "#videos"
std::string productContactEmail();
std::string productVersionDocumentURL();
std::string productMinimumVersionDocumentURL();
std::string productDownloadURL();
std::string exampleGalleryURL();

}  // namespace quorvel::settings
