/*
 * Checks how the app inside a distribution payload is unpacked into its folder, again at each
 * start. Payloads are zipped from lists of entries, opened from memory and extracted over whatever
 * the previous call left. The tests look at the tree afterwards: entries that would land outside
 * are skipped, the user's data stays, other files follow the payload, and a refused payload leaves
 * the previous app as it was. Listings of the parent folders also reveal leftover staging folders.
 */
#include "distribution/extraction.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>

#include "base/file_io.h"
#include "tests/distribution/payload_fixture.h"
#include "tests/support/temp_dir.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using namespace testing_payload;

std::string contentOf(const fs::path& p) {
  auto r = readFile(p);
  // A missing file yields a text of its own, so a comparison fails with a readable message instead
  // of reading an empty result.
  return r ? *r : std::string("<missing>");
}

// Bytes that deflate does not shrink.
std::string noise(size_t size, unsigned seed) {
  std::string out(size, '\0');
  for (auto& c : out) {
    // A fixed generator makes the same bytes in every run. The byte is taken from bit 16 up
    // because the low bits of such a generator repeat after a short period.
    seed = seed * 1103515245u + 12345u;
    c = static_cast<char>(seed >> 16);
  }
  return out;
}

// Names of one level only, hidden ones included, so a forgotten staging folder shows up too.
std::set<std::string> namesIn(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

class ExtractionTest : public ::testing::Test {
 protected:
  Status unpack(const std::vector<Entry>& entries, const UnpackLimits& limits = {}) {
    // Kept in a member so that the bytes outlive the archive opened on them.
    payload = zipBytes(scratch.path(), entries);
    auto archive = PayloadArchive::openMemory(payload);
    if (!archive) return fail(archive.error());
    return extractDistributionApp(*archive, app, limits);
  }
  TempDir scratch;
  TempDir root;
  // apps and app are built from root, so they have to be declared after it and in this order.
  fs::path apps = root.path() / "apps";
  fs::path app = apps / "demo";
  std::string payload;
};

TEST_F(ExtractionTest, OnlyTheAppsOwnEntriesLandAndOnlyInsideItsFolder) {
  ASSERT_TRUE(fs::create_directories(apps));
  // The bad entries must be passed over without failing the unpack. "app/../escaped.txt" would
  // land beside the app folder, which is why the folders above it are listed as well.
  ASSERT_TRUE(unpack({{"manifest.json", manifestOf("demo")},
                      {"app/", "", EntryKind::Folder},
                      {"app/index.html", "<p>oi</p>"},
                      {"app/css/", "", EntryKind::Folder},
                      {"app/css/site.css", "body{}"},
                      {"app/../escaped.txt", "x"},
                      {"app/a/../../escaped2.txt", "x"},
                      {"app//root.txt", "x"},
                      {"app/..", "x"},
                      {"app/link", "/etc/passwd", EntryKind::Link},
                      {"app/empty/", "", EntryKind::Folder},
                      {"outside.txt", "x"}}));
  EXPECT_EQ(contentOf(app / "index.html"), "<p>oi</p>");
  EXPECT_EQ(contentOf(app / "css" / "site.css"), "body{}");
  EXPECT_TRUE(fs::is_directory(app / "empty"));
  EXPECT_EQ(namesIn(app), (std::set<std::string>{"index.html", "css", "empty"}));
  EXPECT_EQ(namesIn(apps), std::set<std::string>{"demo"});
  EXPECT_EQ(namesIn(root.path()), std::set<std::string>{"apps"});
}

// Backslashes and names from the root, as another system may write them,
// never reach a file outside the app folder nor a name that holds them.
TEST_F(ExtractionTest, BackslashAndRootedNamesLandNowhere) {
  ASSERT_TRUE(fs::create_directories(apps));
  // An absolute path inside the test's own root: if a rooted name were obeyed, the file would
  // appear in the last listing.
  const fs::path outside = root.path() / "fora.txt";
  ASSERT_TRUE(unpack({{"manifest.json", manifestOf("demo")},
                      {"app/index.html", "<p>oi</p>"},
                      {"app/..\\fora.txt", "x"},
                      {"app/..\\..\\fora.txt", "x"},
                      {"app/a\\..\\..\\..\\fora.txt", "x"},
                      {"app/\\fora.txt", "x"},
                      {"app\\..\\fora.txt", "x"},
                      {"app/" + outside.string(), "x"},
                      {outside.string(), "x"},
                      {"/app/fora.txt", "x"}}));
  EXPECT_EQ(namesIn(app), std::set<std::string>{"index.html"});
  EXPECT_EQ(namesIn(apps), std::set<std::string>{"demo"});
  EXPECT_EQ(namesIn(root.path()), std::set<std::string>{"apps"});
}

// The payload's database is used only while the user has none. Later starts keep the database with
// its journal, the backups, the versions and extra files under api, whereas pages and scripts take
// the payload's content. Files elsewhere that the payload lacks, such as old.html and stray.txt,
// are removed.
TEST_F(ExtractionTest, StartsKeepTheEndUsersDataAndReplaceTheRest) {
  ASSERT_TRUE(unpack({{"manifest.json", manifestOf("demo")},
                      {"app/index.html", "v1"},
                      {"app/old.html", "v1"},
                      {"app/api/list.php", "v1"},
                      {"app/api/data.sqlite", "payload database"}}));
  EXPECT_EQ(contentOf(app / "api" / "data.sqlite"), "payload database");
  // What the end user did between starts.
  ASSERT_TRUE(writeFile(app / "api" / "data.sqlite", "rows the user wrote"));
  ASSERT_TRUE(writeFile(app / "api" / "data.sqlite-wal", "journal"));
  for (const char* dir : {"api/backup", "backup", "versoes/v1", "css"}) fs::create_directories(app / dir);
  ASSERT_TRUE(writeFile(app / "api" / "backup" / "b1.zip", "db backup"));
  ASSERT_TRUE(writeFile(app / "api" / "settings.json", "{}"));
  ASSERT_TRUE(writeFile(app / "backup" / "x.zip", "app backup"));
  ASSERT_TRUE(writeFile(app / "versoes" / "v1" / "index.html", "version"));
  ASSERT_TRUE(writeFile(app / "stray.txt", "x"));
  ASSERT_TRUE(writeFile(app / "css" / "stray.css", "x"));

  // Two further starts, because what survives one replacement also has to be carried over by the
  // next.
  for (const char* version : {"v2", "v3"}) {
    ASSERT_TRUE(unpack({{"manifest.json", manifestOf("demo")},
                        {"app/index.html", version},
                        {"app/api/list.php", version},
                        {"app/api/data.sqlite", "payload database"},
                        {"app/api/data.sqlite-shm", "payload shm"},
                        {"app/api/backup/b1.zip", "payload backup"},
                        {"app/backup/x.zip", "payload"}}))
        << version;
    EXPECT_EQ(contentOf(app / "index.html"), version);
    EXPECT_EQ(contentOf(app / "api" / "list.php"), version);
  }
  const std::pair<fs::path, std::string> kept[] = {
      {app / "api" / "data.sqlite", "rows the user wrote"},
      {app / "api" / "data.sqlite-wal", "journal"},
      {app / "api" / "backup" / "b1.zip", "db backup"},
      {app / "api" / "settings.json", "{}"},
      {app / "backup" / "x.zip", "app backup"},
      {app / "versoes" / "v1" / "index.html", "version"},
  };
  for (const auto& [path, want] : kept) EXPECT_EQ(contentOf(path), want) << path;
  // A journal beside the kept database means its payload copy stays out.
  EXPECT_FALSE(fs::exists(app / "api" / "data.sqlite-shm"));
  // css is gone as a whole: the payload holds nothing for it, and a stray file inside does not
  // keep it.
  EXPECT_EQ(namesIn(app), (std::set<std::string>{"index.html", "api", "backup", "versoes"}));
  EXPECT_EQ(namesIn(apps), std::set<std::string>{"demo"});
}

// index.php serves as the entry file just as index.html does, and extraction works without a
// manifest in the payload.
TEST_F(ExtractionTest, AMissingDatabaseGetsThePayloadCopy) {
  ASSERT_TRUE(unpack({{"app/index.php", "<?php"}, {"app/api/data.sqlite", "payload database"}}));
  EXPECT_EQ(contentOf(app / "api" / "data.sqlite"), "payload database");
  EXPECT_EQ(contentOf(app / "index.php"), "<?php");
}

TEST_F(ExtractionTest, AFailedUnpackLeavesThePreviousApp) {
  ASSERT_TRUE(unpack({{"app/index.html", "v1"}, {"app/css/site.css", "v1"}}));
  // Small enough for tiny payloads to reach each limit. The 40000 zeros stay below the 50000
  // total, so only their ratio can refuse them.
  const UnpackLimits small{.maxEntries = 5, .maxTotalSize = 50000, .maxRatio = 20, .ratioFloor = 1000};
  const std::string zeros(40000, '\0');
  struct Case {
    const char* what;
    std::vector<Entry> entries;
    std::string want;
  };
  // Two entries of 990 zeros are each below the floor of 1000 but reach 1980 together, so the
  // error names the second. Noise hardly shrinks, so 30000 bytes twice pass the ratio and break
  // the total instead. A folder called index.html does not count as an entry file.
  const Case cases[] = {
      {"no entry file", {{"app/other.html", "v2"}, {"app/index.html/", "", EntryKind::Folder}},
       std::string(kNoEntryFileText)},
      {"zip bomb", {{"app/index.html", "v2"}, {"app/bomb.bin", zeros}},
       std::string(kInvalidBundleText) + ": taxa de compressão suspeita em app/bomb.bin"},
      // The floor itself is checked, and so are entries just under it together.
      {"an entry of exactly the floor", {{"app/index.html", "v2"}, {"app/bomb.bin", std::string(1000, '\0')}},
       std::string(kInvalidBundleText) + ": taxa de compressão suspeita em app/bomb.bin"},
      {"entries just under the floor",
       {{"app/index.html", "v2"}, {"app/a.bin", std::string(990, '\0')}, {"app/b.bin", std::string(990, '\0')}},
       std::string(kInvalidBundleText) + ": taxa de compressão suspeita em app/b.bin"},
      {"too many entries",
       {{"app/index.html", "v2"}, {"app/1", "1"}, {"app/2", "2"}, {"app/3", "3"}, {"app/4", "4"}, {"app/5", "5"}},
       std::string(kInvalidBundleText) + ": mais de 5 entradas"},
      {"too large in all", {{"app/index.html", "v2"}, {"app/a.bin", noise(30000, 1)}, {"app/b.bin", noise(30000, 2)}},
       std::string(kInvalidBundleText) + ": conteúdo descompactado acima de 50000 bytes"},
  };
  for (const auto& c : cases) {
    auto s = unpack(c.entries, small);
    ASSERT_FALSE(s) << c.what;
    EXPECT_EQ(s.error().text(), c.want) << c.what;
    // Checked after each case, since they all run against the same installed app and a partial
    // write would spoil the next one.
    EXPECT_EQ(contentOf(app / "index.html"), "v1") << c.what;
    EXPECT_EQ(contentOf(app / "css" / "site.css"), "v1") << c.what;
    EXPECT_EQ(namesIn(apps), std::set<std::string>{"demo"}) << c.what;
  }
}

TEST_F(ExtractionTest, DefaultLimitsStopABombWithoutWritingIt) {
  ASSERT_TRUE(unpack({{"app/index.html", "v1"}}));
  // 64 MiB of zeros pack into a tiny zip. Only the start of the message is compared, which leaves
  // open which default limit stops it.
  auto s = unpack({{"app/index.html", "v2"}, {"app/bomb.bin", std::string(size_t{64} << 20, '\0')}});
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().text().starts_with(std::string(kInvalidBundleText) + ": ")) << s.error().text();
  EXPECT_EQ(contentOf(app / "index.html"), "v1");
  EXPECT_FALSE(fs::exists(app / "bomb.bin"));
}

TEST_F(ExtractionTest, OnlyTheStagingOfADeadStartIsCleared) {
  // The number in a staging name is a process id. 999999999 is above what Linux hands out, so that
  // start counts as dead, while the parent of this test is alive and its folder must stay.
  ASSERT_TRUE(fs::create_directories(apps / ".demo.unpack-999999999-dead00"));
  const fs::path running = apps / (".demo.unpack-" + std::to_string(::getppid()) + "-alive0");
  ASSERT_TRUE(fs::create_directories(running));
  ASSERT_TRUE(unpack({{"app/index.html", "v1"}}));
  EXPECT_EQ(namesIn(apps), (std::set<std::string>{"demo", running.filename().string()}));
}

TEST_F(ExtractionTest, AFileEqualToItsEntryStaysAsItIs) {
  ASSERT_TRUE(unpack({{"app/index.html", "v1"}, {"app/css/site.css", "same"}, {"app/j.js", "old"}}));
  const auto inode = [](const fs::path& p) {
    struct stat st{};
    return ::lstat(p.c_str(), &st) == 0 ? st.st_ino : 0;
  };
  // The inode tells a file left in place from one replaced by an equal copy, which the content
  // alone cannot show.
  const auto css = inode(app / "css" / "site.css");
  const auto js = inode(app / "j.js");
  // "old" and "new" have the same length, so comparing sizes would miss the change in j.js.
  ASSERT_TRUE(unpack({{"app/index.html", "v1"}, {"app/css/site.css", "same"}, {"app/j.js", "new"}}));
  EXPECT_EQ(inode(app / "css" / "site.css"), css);
  EXPECT_NE(inode(app / "j.js"), js);
  EXPECT_EQ(contentOf(app / "j.js"), "new");
  EXPECT_EQ(namesIn(app), (std::set<std::string>{"index.html", "css", "j.js"}));
}

TEST_F(ExtractionTest, NoLinkInTheAppFolderIsFollowed) {
  TempDir elsewhere;
  ASSERT_TRUE(unpack({{"app/index.html", "v1"}}));
  // Even a file equal to the payload's is not taken through a link.
  ASSERT_TRUE(writeFile(elsewhere.path() / "site.css", "v2"));
  fs::create_directory_symlink(elsewhere.path(), app / "css");
  // The target does not exist, so a write through this link would create target.html in the other
  // folder, where the last listing would show it.
  fs::create_symlink(elsewhere.path() / "target.html", app / "page.html");
  ASSERT_TRUE(unpack({{"app/index.html", "v2"}, {"app/css/site.css", "v2"}, {"app/page.html", "v2"}}));
  // symlink_status does not follow links, so this holds only if a real folder has taken the place
  // of the link.
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(app / "css")));
  EXPECT_EQ(contentOf(app / "css" / "site.css"), "v2");
  EXPECT_FALSE(fs::is_symlink(app / "page.html"));
  EXPECT_EQ(namesIn(elsewhere.path()), std::set<std::string>{"site.css"});
}

}  // namespace
}  // namespace quorvel
