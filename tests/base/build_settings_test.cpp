/*
 * Checks that addresses under the product site are built from the site's current value when read,
 * and that a variable set for one address takes precedence over that. Each test first sets up its
 * environment through named ScopedEnv locals, which stay alive until the test ends, and then calls
 * the getters.
 */
#include "base/build_settings.h"

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace quorvel {
namespace {

TEST(BuildSettings, AddressesOnTheSiteFollowAMovedSite) {
  ScopedEnv site("QUORVEL_PRODUCT_SITE_URL", "http://127.0.0.1:9");
  // only the site is moved
  ScopedEnv a("QUORVEL_PRODUCT_VERSION_DOCUMENT_URL", std::nullopt);
  ScopedEnv b("QUORVEL_PRODUCT_MINIMUM_VERSION_DOCUMENT_URL", std::nullopt);
  ScopedEnv c("QUORVEL_PRODUCT_DOWNLOAD_URL", std::nullopt);
  ScopedEnv d("QUORVEL_SUPPORT_URL", std::nullopt);
  ScopedEnv e("QUORVEL_EXAMPLE_GALLERY_URL", std::nullopt);
  EXPECT_EQ(settings::productSiteURL(), "http://127.0.0.1:9");
  EXPECT_EQ(settings::productVersionDocumentURL(), "http://127.0.0.1:9/download/version.json");
  EXPECT_EQ(settings::productMinimumVersionDocumentURL(), "http://127.0.0.1:9/download/minversion.json");
  EXPECT_EQ(settings::productDownloadURL(), "http://127.0.0.1:9/download/quorvel.exe");
  EXPECT_EQ(settings::supportURL(), "http://127.0.0.1:9/suporte");
  // This one is a fragment on the site address itself, so it is joined without a slash, unlike the
  // paths around it.
  EXPECT_EQ(settings::supportTutorialsURL(), "http://127.0.0.1:9#videos");
  EXPECT_EQ(settings::exampleGalleryURL(), "http://127.0.0.1:9/apps");
}

TEST(BuildSettings, OneAddressOverriddenOnItsOwnWins) {
  ScopedEnv site("QUORVEL_PRODUCT_SITE_URL", "http://127.0.0.1:9");
  // The ports differ so that the result shows its source: 8 comes from this override, 9 from the
  // site.
  ScopedEnv doc("QUORVEL_PRODUCT_VERSION_DOCUMENT_URL", "http://127.0.0.1:8/v.json");
  ScopedEnv other("QUORVEL_PRODUCT_MINIMUM_VERSION_DOCUMENT_URL", std::nullopt);
  EXPECT_EQ(settings::productVersionDocumentURL(), "http://127.0.0.1:8/v.json");
  EXPECT_EQ(settings::productMinimumVersionDocumentURL(), "http://127.0.0.1:9/download/minversion.json");
}

}  // namespace
}  // namespace quorvel
