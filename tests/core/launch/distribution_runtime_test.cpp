/*
 * Checks what a distributed app relies on: its port candidates, the rule for names in an archive,
 * the lock on management functions and the reading of its manifest. The manifest is first parsed
 * from plain text and then taken from a real zip archive, so errors in the content and errors in
 * the archive are tested apart.
 */
#include "core/launch/distribution_runtime.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <zip.h>

#include <fstream>
#include <sstream>

namespace quorvel {
namespace {

namespace fs = std::filesystem;

TEST(DistributionPortCandidateAt, DigestOfAppAndIdentifier) {
  // The ports are written out as numbers because the same app, identifier and attempt must keep
  // giving the same port. A changed calculation fails here even if its results stay in range.
  struct Case {
    const char* app;
    const char* dist;
    int n;
    int want;
  } cases[] = {
      {"demo", "ABC", 0, 58095},
      {"demo", "ABC", 1, 51287},
      {"demo", "", 0, 51438},
  };
  for (auto c : cases) EXPECT_EQ(distributionPortCandidateAt(c.app, c.dist, c.n), c.want) << c.dist << c.n;
  // n = 0 and a negative n both name the plain digest; every candidate is in range.
  EXPECT_EQ(distributionPortCandidateAt("demo", "ABC", -3), 58095);
  // The loop varies the app and the attempt together, and both ends of the range, 50000 and 61999,
  // are allowed.
  for (int n = 0; n < 200; ++n) {
    int port = distributionPortCandidateAt("app-" + std::to_string(n), "X", n);
    EXPECT_GE(port, 50000);
    EXPECT_LE(port, 61999);
  }
}

TEST(SafeZipPath, RefusesEveryWayOut) {
  // A backslash counts as a separator, so "\x" is refused as absolute just like "/etc/passwd". Two
  // dots are refused wherever they stand, even in "a..b", and a name that comes down to the folder
  // itself is refused too.
  const std::pair<const char*, bool> cases[] = {
      {"index.html", true},   {"css/site.css", true}, {"a\\b.txt", true},   {"./a", true},
      {"a//b", true},         {"", false},            {"/etc/passwd", false}, {"\\x", false},
      {"../x", false},        {"a/../../x", false},   {"a/..", false},      {"..", false},
      {"a..b", false},        {".", false},           {"./", false},        {"./.\\", false},
  };
  for (auto [name, want] : cases) EXPECT_EQ(safeZipPath(name), want) << name;
}

TEST(DistributionFileExists, OnlyForNonFolders) {
  TempDir scratch;
  const fs::path dir = scratch.path();
  { std::ofstream(dir / "logo.ico") << "x"; }
  // The stream above lives in its own block, so the file is closed before it is looked for.
  EXPECT_TRUE(distributionFileExists(dir / "logo.ico"));
  EXPECT_FALSE(distributionFileExists(dir));
  EXPECT_FALSE(distributionFileExists(dir / "nada"));
}

TEST(EnsureManagementUnlocked, LabelFallsBackFromNameToIdToDefault) {
  // Without a distribution there is nothing to lock.
  EXPECT_TRUE(ensureManagementUnlocked(nullptr));
  // A blank name counts as missing, so the second row falls through to the id, which is trimmed as
  // well. With neither, a fixed label is used.
  const std::pair<std::pair<const char*, const char*>, const char*> cases[] = {
      {{"  Loja  ", "loja"}, "Loja"},
      {{" ", " minha-loja "}, "minha-loja"},
      {{"", ""}, "aplicativo distribuído"},
  };
  for (const auto& [fields, label] : cases) {
    DistributionRuntime rt;
    rt.manifest.name = fields.first;
    rt.manifest.app_id = fields.second;
    auto s = ensureManagementUnlocked(&rt);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text(), std::string("esta distribuição abre apenas o app incorporado (") + label +
                                    ") e não permite acesso às funções normais de gestão do Quorvel");
  }
}

TEST(ParseDistributionManifest, ReadsEveryField) {
  // The last field is not part of the manifest and holds an object; it has to be skipped without
  // an error.
  auto m = parseDistributionManifest(R"({
    "app_id": "demo", "name": "Demo", "description": "d", "vendor_name": "V",
    "vendor_email": "v@x.test", "vendor_site_url": "https://v.test", "support_channel": "s",
    "white_label": true, "distribution_id": "AB12", "generated_at": "2025-03-14T09:26:53-03:00",
    "product_site_url": "https://p.test", "local_server_port": 51234, "bundle_sha1": "",
    "skills": ["global_hotkeys", "smtp_email"], "unknown": {"x": 1}})");
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->app_id, "demo");
  EXPECT_EQ(m->name, "Demo");
  EXPECT_EQ(m->vendor_email, "v@x.test");
  EXPECT_TRUE(m->white_label);
  EXPECT_EQ(m->distribution_id, "AB12");
  EXPECT_EQ(m->local_server_port, 51234);
  EXPECT_EQ(m->skills, (std::vector<std::string>{"global_hotkeys", "smtp_email"}));
}

TEST(ParseDistributionManifest, AbsentNullAndWrongTypes) {
  // Keys match without regard to case, and null is treated like an absent field.
  auto bare = parseDistributionManifest(R"({"App_ID": "x", "skills": null, "local_server_port": null})");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->app_id, "x");
  EXPECT_TRUE(bare->skills.empty());
  EXPECT_EQ(bare->local_server_port, 0);
  EXPECT_FALSE(bare->white_label);

  // Here a wrong type fails the whole manifest, unlike the build options, where it costs just that
  // field.
  for (auto bad : {R"({"local_server_port": "51000"})", R"({"skills": [1]})", R"({"white_label": 1})",
                   R"({"name": 3})", R"([1])"}) {
    auto r = parseDistributionManifest(bad);
    EXPECT_FALSE(r) << bad;
  }
  EXPECT_FALSE(parseDistributionManifest("{"));
}

// Writes an archive to a temporary folder and returns its bytes, because the reader under test
// takes the payload from memory.
std::string zipBytes(const std::vector<std::pair<std::string, std::string>>& entries) {
  TempDir scratch;
  const std::string path = (scratch.path() / "a.zip").string();
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  for (const auto& [name, data] : entries) {
    // The final 0 means libzip does not free the buffer. It reads the data when the archive is
    // closed, so the entries must stay alive and unchanged until then.
    zip_source_t* src = zip_source_buffer(z, data.data(), data.size(), 0);
    zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_UTF_8);
  }
  // Closing is what writes the file, so it has to come before the read below.
  zip_close(z);
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(ReadDistributionManifest, FromThePayloadArchive) {
  // The manifest is placed second to show that it is found by name and not by position.
  auto payload = zipBytes({{"app/index.html", "<p>"}, {"manifest.json", R"({"app_id":"demo","name":"Demo"})"}});
  auto m = readDistributionManifest(payload);
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->name, "Demo");

  // This archive opens well, so the missing manifest gets a message of its own.
  auto none = readDistributionManifest(zipBytes({{"app/index.html", "<p>"}}));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "bundle sem manifest.json");

  auto junk = readDistributionManifest("not a zip at all");
  ASSERT_FALSE(junk);
  // Just the start of the message is compared, which leaves the reason after it free to vary.
  EXPECT_TRUE(junk.error().text().starts_with("falha ao abrir bundle de distribuição: ")) << junk.error().text();
}

}  // namespace
}  // namespace quorvel
