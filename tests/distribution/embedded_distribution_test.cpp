/*
 * Checks how a distributed executable finds its data folder, how gaps in its manifest are filled,
 * and how the payload behind its own bytes is loaded. The load tests write files made of base
 * bytes, a zip payload and a trailer holding length and marker, then pass their paths to the
 * loader. APPDATA points at a temporary folder while they run, so the apps unpack there. A file
 * without a payload is a success with nothing in it, while a damaged payload is an error with a
 * fixed text.
 */
#include "distribution/embedded_distribution.h"

#include <gtest/gtest.h>

#include <string>

#include "base/build_settings.h"
#include "base/file_io.h"
#include "tests/distribution/payload_fixture.h"
#include "tests/support/temp_dir.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using namespace testing_payload;

// The folder is the app id and the identifier, both lowercased with spaces turned into hyphens,
// joined by a hyphen: "Minha Loja" and "Lic 7" give "minha-loja-lic-7". An identifier that is
// empty, has only symbols or reads "APP" counts as none and gives "sem-licenca"; an empty app id
// gives "app".
TEST(DistributionDataRoot, NamedByAppAndIdentifier) {
  struct Case {
    const char* app;
    const char* identifier;
    const char* folder;
  };
  const Case cases[] = {
      {"demo", "", "demo-sem-licenca"},     {"demo", "AB12", "demo-ab12"},
      {"demo", "APP", "demo-sem-licenca"},  {"demo", " ~~ ", "demo-sem-licenca"},
      {"Minha Loja", "Lic 7", "minha-loja-lic-7"}, {"", "", "app-sem-licenca"},
  };
  for (const auto& c : cases) {
    DistributionManifest m;
    m.app_id = c.app;
    m.distribution_id = c.identifier;
    EXPECT_EQ(distributionDataRootName(m), c.folder) << c.app << "/" << c.identifier;
  }
  TempDir root;
  // Declared after root because it takes root's path, and it must stay in scope until
  // distributionDataRoot has read the variable.
  ScopedEnv appdata{"APPDATA", root.path().string()};
  DistributionManifest m;
  m.app_id = "demo";
  EXPECT_EQ(distributionDataRoot(m), root.path() / "quorvel" / "distributed" / "demo-sem-licenca");
}

// The id is normalised first, and a blank name then takes the normalised id, not the raw one:
// "Minha Loja" with no name gives "minha-loja" twice. An id of "-" leaves nothing usable and
// becomes "app", while the given name "Loja" stays as written.
TEST(CompleteDistributionManifest, IdNameAndBuildDefaults) {
  const std::pair<std::pair<const char*, const char*>, std::pair<const char*, const char*>> cases[] = {
      {{"Minha Loja", ""}, {"minha-loja", "minha-loja"}},
      {{"", "  "}, {"app", "app"}},
      {{"-", "Loja"}, {"app", "Loja"}},
  };
  for (auto [in, want] : cases) {
    DistributionManifest m;
    m.app_id = in.first;
    m.name = in.second;
    auto done = completeDistributionManifest(m);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->app_id, want.first);
    EXPECT_EQ(done->name, want.second);
    EXPECT_EQ(done->product_site_url, settings::productSiteURL());
    EXPECT_EQ(done->vendor_email, settings::productContactEmail());
  }
  // Values the manifest already carries win over the build's defaults.
  DistributionManifest own;
  own.app_id = "demo";
  own.vendor_email = "a@b.c";
  own.product_site_url = "https://example.com";
  auto kept = completeDistributionManifest(own);
  EXPECT_EQ(kept->vendor_email, "a@b.c");
  EXPECT_EQ(kept->product_site_url, "https://example.com");
}

// Keeps the executables in one temporary folder and the unpacked data in another, so that what a
// load writes does not mix with its input.
class LoadTest : public ::testing::Test {
 protected:
  fs::path executable(std::string_view payload) {
    const auto exe = bin.path() / ("quorvel-" + std::to_string(++made));
    // EXPECT and not ASSERT, because an ASSERT returns without a value and so cannot stand in a
    // function that returns a path. The counter in the name keeps a second executable in the same
    // test from overwriting the first.
    EXPECT_TRUE(writeFile(exe, distributionBytes(base, payload), 0755));
    return exe;
  }
  TempDir bin;
  TempDir data;
  // Must follow data, whose path it reads when the fixture is built.
  ScopedEnv appdata{"APPDATA", data.path().string()};
  std::string base = std::string(4096, '\x7f');
  int made = 0;
};

TEST_F(LoadTest, RunsTheEmbeddedAppFromItsOwnDataRoot) {
  // The id "Demo" and the blank name show that the loader completes the manifest before use: both
  // come back as "demo", and the folders are named from the completed id.
  const auto exe = executable(zipBytes(bin.path(), {{"manifest.json", manifestOf("Demo", "  ")},
                                                    {"app/index.html", "<p>oi</p>"},
                                                    {"app/logo.ico", "ico"}}));
  auto loaded = loadEmbeddedDistribution(exe);
  ASSERT_TRUE(loaded) << loaded.error().text();
  ASSERT_TRUE(*loaded);
  // The first star opens the result, the second the distribution inside it, which is absent for a
  // plain executable.
  const auto& rt = **loaded;
  EXPECT_EQ(rt.manifest.app_id, "demo");
  EXPECT_EQ(rt.manifest.name, "demo");
  EXPECT_EQ(rt.rootDir, data.path() / "quorvel" / "distributed" / "demo-sem-licenca");
  EXPECT_EQ(rt.appsRoot, rt.rootDir / "apps");
  EXPECT_EQ(rt.appDir, rt.appsRoot / "demo");
  EXPECT_EQ(*readFile(rt.appDir / "index.html"), "<p>oi</p>");
  // Masked with perms::all and compared for equality, so any access for group or others fails the
  // test as well.
  EXPECT_EQ(fs::status(rt.rootDir).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(LoadTest, NoDistributionOrItsErrorInWords) {
  const std::string good = zipBytes(bin.path(), {{"manifest.json", manifestOf("demo")}, {"app/index.html", "x"}});
  const std::string noManifest = zipBytes(bin.path(), {{"app/index.html", "x"}});
  const std::string noEntry = zipBytes(bin.path(), {{"manifest.json", manifestOf("demo")}, {"app/x.txt", "x"}});
  // Builds the trailer by hand so that its length can lie about the payload. The length goes out
  // as 8 bytes, lowest first; the unsigned cast makes -1 eight bytes of 0xff.
  auto withLength = [&](std::int64_t n) {
    const auto exe = bin.path() / ("len-" + std::to_string(++made));
    std::string bytes = base + good;
    for (int i = 0; i < 8; ++i) bytes += static_cast<char>((static_cast<std::uint64_t>(n) >> (8 * i)) & 0xff);
    bytes += kDistributionMarker;
    EXPECT_TRUE(writeFile(exe, bytes, 0755));
    return exe;
  };
  const auto plain = bin.path() / "plain";
  ASSERT_TRUE(writeFile(plain, base, 0755));
  // S is the size of the whole file. With a 31-byte trailer, a length of S - 30 would put the
  // start of the payload at S - 31 - (S - 30) = -1, one byte before the file.
  const std::int64_t s = static_cast<std::int64_t>(base.size() + good.size() + kDistributionTrailerSize);
  struct Case {
    const char* what;
    fs::path exe;
    std::string want;  // empty: no distribution and no error
  };
  const Case cases[] = {
      {"plain executable", plain, ""},
      {"missing file", bin.path() / "missing", ""},
      {"length 0", withLength(0), std::string(kInvalidBundleText)},
      {"length -1", withLength(-1), std::string(kInvalidBundleText)},
      {"length S - 30", withLength(s - 30), std::string(kInvalidBundleText)},
      {"no manifest", executable(noManifest), std::string(kNoManifestText)},
      {"no entry file", executable(noEntry), std::string(kNoEntryFileText)},
  };
  for (const auto& c : cases) {
    auto loaded = loadEmbeddedDistribution(c.exe);
    // A missing file belongs here too: it loads as no distribution and not as an error.
    if (c.want.empty()) {
      ASSERT_TRUE(loaded) << c.what << ": " << loaded.error().text();
      EXPECT_FALSE(*loaded) << c.what;
    } else {
      ASSERT_FALSE(loaded) << c.what;
      EXPECT_EQ(loaded.error().text(), c.want) << c.what;
    }
  }
  // Exactly S - 31: the payload starts at the first byte, an empty base.
  auto whole = bin.path() / "whole";
  ASSERT_TRUE(writeFile(whole, good + distributionTrailer(good.size()), 0755));
  auto loaded = loadEmbeddedDistribution(whole);
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_TRUE(*loaded);
}

}  // namespace
}  // namespace quorvel
