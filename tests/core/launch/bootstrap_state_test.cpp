/*
 * Checks the record that describes a program start: folders, launch target, vendor details and
 * distribution settings. Inputs go into a maker function and the result is turned into JSON, whose
 * key order is tested too. The address of an app comes from a function passed in, so no server has
 * to run. The record is built both outside and inside a distribution, because the vendor fields
 * then come from different places.
 */
#include "core/launch/bootstrap_state.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "base/build_settings.h"
#include "base/paths.h"
#include "core/launch/distribution_runtime.h"
#include "tests/support/temp_dir.h"

namespace quorvel {
namespace {

// The id appears in the result, so an expected address also proves which id was passed on.
std::string fakeAppURL(std::string_view id) { return "http://127.0.0.1:49219/apps/" + std::string(id) + "/"; }

TEST(BootstrapLaunchURL, FirstRuleThatApplies) {
  // Both error texts default to empty, so a row names them just when it tests a failed launch or
  // startup.
  auto ls = [](LaunchMode mode, std::string appID, std::string url, std::string launchError = "",
               std::string startupError = "") {
    LaunchState l;
    l.mode = mode;
    l.appID = std::move(appID);
    l.url = std::move(url);
    l.launchError = std::move(launchError);
    l.startupError = std::move(startupError);
    return l;
  };
  // Either error gives an empty address, whatever else is set. App and Distributed build theirs
  // from the id, while AI, InternalBrowser and RemoteApp use the one they carry, and a blank one
  // counts as none. Manage gives none even with both an id and an address.
  const std::pair<LaunchState, std::string> cases[] = {
      {ls(LaunchMode::App, "estoque", ""), "http://127.0.0.1:49219/apps/estoque/"},
      {ls(LaunchMode::Distributed, "estoque", ""), "http://127.0.0.1:49219/apps/estoque/"},
      {ls(LaunchMode::App, "", ""), ""},
      {ls(LaunchMode::App, "estoque", "", "sql: no rows in result set"), ""},
      {ls(LaunchMode::App, "estoque", "", "", "porta ocupada"), ""},
      {ls(LaunchMode::AI, "", "https://chat.example/"), "https://chat.example/"},
      {ls(LaunchMode::AI, "", "  "), ""},
      {ls(LaunchMode::InternalBrowser, "", "about:blank"), "about:blank"},
      {ls(LaunchMode::InternalBrowser, "", ""), ""},
      {ls(LaunchMode::RemoteApp, "", "https://r.example/x"), "https://r.example/x"},
      {ls(LaunchMode::RemoteApp, "", "https://r.example/x", "x"), ""},
      {ls(LaunchMode::Manage, "estoque", "https://a"), ""},
  };
  for (const auto& [launch, want] : cases)
    EXPECT_EQ(bootstrapLaunchURL(launch, fakeAppURL), want) << launch.mode << " " << launch.appID;
}

class BootstrapStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The root is a subfolder that the fixture does not create, which gives the later check for
    // the apps folder its meaning.
    setDataRootOverride(root_ / "quorvel");
  }
  void TearDown() override {
    // Without this reset, later tests in the same process would still use the removed folder.
    setDataRootOverride({});
  }
  TempDir dir_;
  std::filesystem::path root_ = dir_.path();
};

TEST_F(BootstrapStateTest, KeysInOrderOutsideADistribution) {
  BootstrapInputs in;
  in.serverURL = "http://127.0.0.1:49219";
  in.defaults.vendor_name = "Loja";
  in.defaultVendorName = "Loja";
  auto j = toJson(makeBootstrapState(in, fakeAppURL));
  std::vector<std::string> keys;
  // Keys are collected as they are iterated, so a moved key fails the test just as a missing one
  // does.
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "app_id", "data_root", "apps_root", "server_url", "launch_mode", "launch_app_id",
                      "launch_app_name", "launch_description", "launch_url", "launch_error", "startup_error",
                      "product_site_url", "support_url", "support_whatsapp_url", "support_tutorials_url",
                      "product_version", "vendor_name", "vendor_email", "vendor_site_url", "vendor_support",
                      "distribution_defaults", "distribution_default_vendor_name",
                      "distribution_default_vendor_site_url", "distribution_default_support",
                      "distribution_white_label", "distribution_skills", "example_gallery_url"}));
  EXPECT_EQ(j["app_id"], "quorvel");
  EXPECT_EQ(j["data_root"], (root_ / "quorvel").string());
  EXPECT_EQ(j["apps_root"], (root_ / "quorvel" / "apps").string());
  // Nothing in this test creates the folder, so building the state has to do it.
  EXPECT_TRUE(std::filesystem::is_directory(root_ / "quorvel" / "apps"));
  EXPECT_EQ(j["product_version"], "1.0.135");
  // The "Loja" set above must not show up here: it feeds the distribution defaults, not the vendor
  // of the running program.
  EXPECT_EQ(j["vendor_name"], "ostrane");
  EXPECT_EQ(j["vendor_email"], "contato@quorvel.example");
  EXPECT_EQ(j["vendor_site_url"], "");
  EXPECT_EQ(j["vendor_support"], "");
  EXPECT_EQ(j["distribution_white_label"], false);
  // Null means there is no distribution; inside one the value is a list, even an empty one.
  EXPECT_TRUE(j["distribution_skills"].is_null());
  // The link is derived from the product site, so the two have to change together.
  EXPECT_EQ(j["support_tutorials_url"], j["product_site_url"].get<std::string>() + "#videos");
  // Comparing text fixes the order of the fields and shows that unset ones are written out as
  // empty or false.
  EXPECT_EQ(j["distribution_defaults"].dump(),
            R"({"vendor_name":"Loja","vendor_site_url":"","support_channel":"","white_label":false,)"
            R"("generate_zip":false,"generate_installer":false})");
  EXPECT_EQ(j["distribution_default_vendor_name"], "Loja");
  // The gallery link of the catalogue's welcome panel is a build setting only the back end knows.
  EXPECT_EQ(j["example_gallery_url"], settings::exampleGalleryURL());
}

TEST_F(BootstrapStateTest, InsideADistribution) {
  DistributionRuntime dist;
  dist.manifest.app_id = "estoque";
  dist.manifest.description = "Controle";
  // A name of blanks has to end up empty, neither kept as blanks nor replaced by a default.
  dist.manifest.vendor_name = "   ";
  dist.manifest.vendor_email = "v@example.com";
  dist.manifest.vendor_site_url = "https://v.example";
  dist.manifest.support_channel = "chat";
  dist.manifest.white_label = true;
  BootstrapInputs in;
  in.launch.mode = LaunchMode::Distributed;
  in.launch.appID = "estoque";
  in.launch.appName = "Estoque";
  in.distribution = &dist;
  // These two are filled in so that the checks at the end can show they are dropped inside a
  // distribution.
  in.defaults.vendor_name = "ignored";
  in.defaultVendorName = "ignored";
  in.distributionSkills = {};
  auto j = toJson(makeBootstrapState(in, fakeAppURL));
  EXPECT_EQ(j["app_id"], "quorvel");
  EXPECT_EQ(j["vendor_name"], "");  // no default inside a distribution
  EXPECT_EQ(j["vendor_email"], "v@example.com");
  EXPECT_EQ(j["vendor_site_url"], "https://v.example");
  EXPECT_EQ(j["vendor_support"], "chat");
  // The launch state carries no description, so this one can come just from the manifest.
  EXPECT_EQ(j["launch_description"], "Controle");
  // No address was set either; it is built from the app id.
  EXPECT_EQ(j["launch_url"], "http://127.0.0.1:49219/apps/estoque/");
  EXPECT_EQ(j["distribution_white_label"], true);
  EXPECT_TRUE(j["distribution_skills"].is_array());
  EXPECT_TRUE(j["distribution_skills"].empty());
  EXPECT_EQ(j["distribution_defaults"]["vendor_name"], "");
  EXPECT_EQ(j["distribution_default_vendor_name"], "");
}

TEST(DistributionBuildOptions, ParsesLeniently) {
  // A field of the wrong type falls back to its default and the others are kept: the text "yes"
  // leaves generate_zip false while the name and white_label are read.
  auto o = parseDistributionBuildOptions(R"({"vendor_name":"A","white_label":true,"generate_zip":"yes"})");
  EXPECT_EQ(o.vendor_name, "A");
  EXPECT_TRUE(o.white_label);
  EXPECT_FALSE(o.generate_zip);
  // Broken JSON gives plain defaults instead of an error, so a caller cannot tell it from an empty
  // object.
  auto bad = parseDistributionBuildOptions("{oops");
  EXPECT_EQ(bad.vendor_name, "");
  EXPECT_FALSE(bad.white_label);
}

}  // namespace
}  // namespace quorvel
