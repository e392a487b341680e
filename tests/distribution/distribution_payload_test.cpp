#include "distribution/distribution_payload.h"

#include <gtest/gtest.h>

#include <string>

#include "base/file_io.h"
#include "tests/distribution/payload_fixture.h"
#include "tests/support/temp_dir.h"

namespace quorvel {
namespace {

using namespace testing_payload;

std::string lengthThenMarker(std::int64_t n) {
  std::string out;
  for (int i = 0; i < 8; ++i) out += static_cast<char>((static_cast<std::uint64_t>(n) >> (8 * i)) & 0xff);
  return out + std::string(kDistributionMarker);
}

TEST(DistributionOverlay, TrailerRules) {
  const std::string base = "ELF-base-bytes";
  const std::string payload = "PK-payload";
  const std::string good = base + payload + lengthThenMarker(static_cast<std::int64_t>(payload.size()));
  auto found = distributionOverlay(good);
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->found);
  EXPECT_EQ(found->offset, base.size());
  EXPECT_EQ(found->payload, payload);

  // An empty base is accepted: the payload fills everything before the trailer.
  auto whole = distributionOverlay(payload + lengthThenMarker(static_cast<std::int64_t>(payload.size())));
  ASSERT_TRUE(whole);
  EXPECT_TRUE(whole->found);
  EXPECT_EQ(whole->offset, 0u);

  struct Case {
    const char* what;
    std::string bytes;
    bool error;
  };
  const std::int64_t room = static_cast<std::int64_t>(base.size() + payload.size());
  const Case cases[] = {
      {"empty", "", false},
      {"30 bytes", std::string(30, 'x'), false},
      {"no marker", base + payload + std::string(31, 'y'), false},
      {"marker of another version", base + lengthThenMarker(3).substr(0, 30) + "2", false},
      {"length 0", base + payload + lengthThenMarker(0), true},
      {"length -1", base + payload + lengthThenMarker(-1), true},
      {"length S - 30", base + payload + lengthThenMarker(room + 1), true},
      {"trailer alone", lengthThenMarker(1), true},
  };
  for (const auto& c : cases) {
    auto r = distributionOverlay(c.bytes);
    if (c.error) {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error().text(), kInvalidBundleText) << c.what;
    } else {
      ASSERT_TRUE(r) << c.what;
      EXPECT_FALSE(r->found) << c.what;
    }
  }
}

TEST(ExecutableFile, TrailerAndBaseReadFromTheFile) {
  TempDir dir;
  const std::string base(100000, 'b');
  const std::string payload = zipBytes(dir.path(), {{"manifest.json", manifestOf("demo")}});
  const auto exe = dir.path() / "dist";
  ASSERT_TRUE(writeFile(exe, distributionBytes(base, payload), 0755));
  auto window = findExecutablePayload(exe);
  ASSERT_TRUE(window);
  ASSERT_TRUE(*window);
  EXPECT_EQ((*window)->offset, base.size());
  EXPECT_EQ((*window)->size, payload.size());
  auto stripped = readExecutableBase(exe);
  ASSERT_TRUE(stripped);
  EXPECT_EQ(*stripped, base);

  const auto plain = dir.path() / "plain";
  ASSERT_TRUE(writeFile(plain, base, 0755));
  EXPECT_FALSE(*findExecutablePayload(plain));
  EXPECT_EQ(*readExecutableBase(plain), base);

  const auto damaged = dir.path() / "damaged";
  ASSERT_TRUE(writeFile(damaged, base + lengthThenMarker(-1), 0755));
  EXPECT_EQ(findExecutablePayload(damaged).error().text(), kInvalidBundleText);
  EXPECT_EQ(readExecutableBase(damaged).error().text(), kInvalidBundleText);
  EXPECT_FALSE(findExecutablePayload(dir.path() / "missing"));
}

TEST(PayloadArchive, ManifestThroughAWindowOfTheFile) {
  TempDir dir;
  DistributionManifest written;
  written.app_id = "demo";
  written.name = "Demo";
  written.local_server_port = 58095;
  written.skills = {"smtp_email", "data_server"};
  const std::string payload = zipBytes(dir.path(), {{"manifest.json", distributionManifestJson(written)},
                                                    {"app/index.html", "<p>oi</p>"}});
  const auto exe = dir.path() / "dist";
  // The base looks like a ZIP too: the window must keep the reader on the payload.
  const std::string base = zipBytes(dir.path(), {{"manifest.json", manifestOf("outro")}});
  ASSERT_TRUE(writeFile(exe, distributionBytes(base, payload), 0755));
  auto archive = PayloadArchive::openFile(exe, **findExecutablePayload(exe));
  ASSERT_TRUE(archive) << archive.error().text();
  auto m = readDistributionManifest(*archive);
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->app_id, "demo");
  EXPECT_EQ(m->local_server_port, 58095);
  EXPECT_EQ(m->skills, written.skills);
}

TEST(PayloadArchive, ReadingFailuresInWords) {
  TempDir dir;
  const std::string noManifest = zipBytes(dir.path(), {{"app/index.html", "<p>"}});
  const std::string badJSON = zipBytes(dir.path(), {{"manifest.json", "{\"app_id\": "}});
  const std::string wrongType = zipBytes(dir.path(), {{"manifest.json", R"({"app_id": 7})"}});
  const std::string huge = zipBytes(dir.path(), {{"manifest.json", std::string(kMaxManifestSize + 1, ' ')}});
  struct Case {
    const char* what;
    std::string_view payload;
    std::string want;  // exact, or a prefix when it ends in ": "
  };
  const Case cases[] = {
      {"not a zip", "definitely not an archive", std::string(kOpenBundleFailedText) + ": "},
      {"no manifest", noManifest, std::string(kNoManifestText)},
      {"not JSON", badJSON, ""},
      {"wrong type", wrongType, "manifest.json: o campo app_id tem um tipo inválido"},
      {"huge manifest", huge, std::string(kInvalidBundleText) + ": manifest.json grande demais"},
  };
  for (const auto& c : cases) {
    auto archive = PayloadArchive::openMemory(c.payload);
    Result<DistributionManifest> m = archive ? readDistributionManifest(*archive) : fail(archive.error());
    ASSERT_FALSE(m) << c.what;
    if (c.want.ends_with(": ")) EXPECT_TRUE(m.error().text().starts_with(c.want)) << c.what << ": " << m.error().text();
    else if (!c.want.empty()) EXPECT_EQ(m.error().text(), c.want) << c.what;
    else EXPECT_FALSE(m.error().text().empty()) << c.what;
  }
}

TEST(DistributionManifestJson, KeysInOrderPortLeftOutAtZero) {
  DistributionManifest m;
  m.app_id = "demo";
  m.name = "Demo <1>";
  m.white_label = true;
  const std::string want = R"({
  "app_id": "demo",
  "name": "Demo \u003c1\u003e",
  "description": "",
  "vendor_name": "",
  "vendor_email": "",
  "vendor_site_url": "",
  "support_channel": "",
  "white_label": true,
  "distribution_id": "",
  "generated_at": "",
  "product_site_url": "",
  "bundle_sha1": "",
  "skills": null
})";
  EXPECT_EQ(distributionManifestJson(m), want);
  m.local_server_port = 51438;
  m.skills = {"smtp_email"};
  const std::string withPort = distributionManifestJson(m);
  EXPECT_NE(withPort.find("\"product_site_url\": \"\",\n  \"local_server_port\": 51438,\n  \"bundle_sha1\""),
            std::string::npos);
  EXPECT_TRUE(withPort.ends_with("\"skills\": [\n    \"smtp_email\"\n  ]\n}"));
  auto back = parseDistributionManifest(withPort);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->name, m.name);
  EXPECT_EQ(back->local_server_port, 51438);
}

}  // namespace
}  // namespace quorvel
