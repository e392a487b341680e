#include "distribution/distributed_executable.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/file_io.h"
#include "distribution/distribution_payload.h"
#include "distribution/extraction.h"
#include "distribution/payload_entries.h"
#include "distribution/payload_zip.h"
#include "tests/support/temp_dir.h"

namespace quorvel {
namespace {
namespace fs = std::filesystem;

void put(const fs::path& file, std::string_view text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

std::vector<std::string> folderNames(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
  return out;
}

// An app folder packed the way the builder packs it, into `zip`.
std::vector<PayloadEntry> packDemo(const fs::path& scratch, const fs::path& zip, const DistributionManifest& m) {
  const fs::path app = scratch / "demo-app";
  put(app / "index.html", "<p>oi</p>");
  put(app / "css/site.css", "p{}");
  auto entries = payloadEntries(app);
  EXPECT_TRUE(entries);
  EXPECT_TRUE(writePayloadZip(zip, *entries, distributionManifestJson(m)));
  return *entries;
}

TEST(DistributedExecutable, WrittenThenReadBackByThePayloadReader) {
  TempDir tmp;
  DistributionManifest m;
  m.app_id = "demo";
  m.name = "Demo";
  m.local_server_port = 58095;
  const fs::path zip = tmp.path() / "payload.zip";
  const auto entries = packDemo(tmp.path(), zip, m);
  const std::string base = "\x7f" "ELF base do programa";
  const fs::path folder = tmp.path() / "out";
  fs::create_directories(folder);
  const fs::path exe = distributedExecutablePath(folder, "demo");
  EXPECT_EQ(exe, folder / "demo");

  ASSERT_TRUE(writeDistributedExecutable(exe, base, zip));
  EXPECT_EQ(fs::status(exe).permissions() & fs::perms::all, fs::perms(0755));
  EXPECT_EQ(folderNames(folder), std::vector<std::string>{"demo"});
  EXPECT_EQ(fs::file_size(exe), base.size() + fs::file_size(zip) + kDistributionTrailerSize);
  EXPECT_EQ(*readExecutableBase(exe), base);

  auto window = findExecutablePayload(exe);
  ASSERT_TRUE(window && *window);
  EXPECT_EQ((*window)->offset, base.size());
  auto archive = PayloadArchive::openFile(exe, **window);
  ASSERT_TRUE(archive) << archive.error().text();
  auto read = readDistributionManifest(*archive);
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(read->app_id, "demo");
  EXPECT_EQ(read->name, "Demo");
  EXPECT_EQ(read->local_server_port, 58095);
  ASSERT_EQ(zip_get_num_entries(archive->zip(), 0), static_cast<zip_int64_t>(entries.size()));
  for (std::size_t i = 0; i < entries.size(); ++i) {
    EXPECT_STREQ(zip_get_name(archive->zip(), i, 0), entries[i].name.c_str());
    if (entries[i].name == "app/index.html") {
      EXPECT_EQ(*readPayloadEntry(*archive, i, 1024), "<p>oi</p>");
    }
  }

  // What the distribution unpacks at its start is the app as it was packed.
  const fs::path unpacked = tmp.path() / "unpacked";
  ASSERT_TRUE(extractDistributionApp(*archive, unpacked));
  EXPECT_EQ(*readFile(unpacked / "index.html"), "<p>oi</p>");
  EXPECT_EQ(*readFile(unpacked / "css" / "site.css"), "p{}");
}

// A build made by a distribution: its base is the program without the payload
// it carries, so payloads never pile up.
TEST(DistributedExecutable, ABaseReadFromADistributionCarriesNoPayload) {
  TempDir tmp;
  DistributionManifest m;
  m.app_id = "demo";
  const fs::path zip = tmp.path() / "payload.zip";
  packDemo(tmp.path(), zip, m);
  const std::string base = "base";
  const fs::path first = tmp.path() / "first";
  ASSERT_TRUE(writeDistributedExecutable(first, base, zip));
  auto again = readExecutableBase(first);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, base);
  const fs::path second = tmp.path() / "second";
  ASSERT_TRUE(writeDistributedExecutable(second, *again, zip));
  EXPECT_EQ(*readFile(second), *readFile(first));
}

TEST(DistributedExecutable, AFailureLeavesTheFormerExecutableAndNoTemporaryFile) {
  TempDir tmp;
  const fs::path folder = tmp.path() / "out";
  fs::create_directories(folder);
  const fs::path exe = folder / "demo";
  ASSERT_TRUE(writeFile(exe, "anterior", 0755));
  const Status s = writeDistributedExecutable(exe, "base", tmp.path() / "missing.zip");
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().text().find("missing.zip"), std::string::npos) << s.error().text();
  EXPECT_EQ(*readFile(exe), "anterior");
  EXPECT_EQ(folderNames(folder), std::vector<std::string>{"demo"});
}

TEST(DistributedExecutable, TheRunningExecutableWithoutPayloadIsItsWholeFile) {
  auto base = runningExecutableBase();
  ASSERT_TRUE(base) << base.error().text();
  EXPECT_EQ(*base, *readFile("/proc/self/exe"));
}

}  // namespace
}  // namespace quorvel
