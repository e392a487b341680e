/*
 * Checks the list of entries from which a distribution's payload is built: the manifest first,
 * then the app's folders and files under "app/". Each test lays out a folder, calls payloadEntries
 * and compares names, kinds or source paths, or the error. Nothing is packed here.
 */
#include "distribution/payload_entries.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace quorvel {
namespace {

// An ofstream creates the file but not the folders above it, so those are made first.
void touch(const std::filesystem::path& file) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file) << "x";
}

std::vector<std::string> names(const std::vector<PayloadEntry>& entries) {
  std::vector<std::string> out;
  for (const PayloadEntry& e : entries) out.push_back(e.name);
  return out;
}

TEST(PayloadEntriesTest, OrderAndWhatIsLeftOut) {
  TempDir tmp;
  const std::filesystem::path app = tmp.path() / "demo";
  // Many names come in near pairs that mark the edge of a rule. "backup" and "versoes" are dropped
  // at the top but kept below "sub"; the side files of data.db and x.sqlite are dropped, while
  // "notes-wal" stays.
  for (const char* f : {"index.html", "b/z.txt", "b/a.txt", "a.txt", "B.txt", "api/run.php", "backup/old.zip",
                        "versoes", ".quorvel/state", "sub/backup/kept.txt", "sub/versoes", "data.db", "data.db-wal",
                        "data.db-shm", "data.db-journal", "notes-wal", "api/x.sqlite", "api/x.sqlite-wal"})
    touch(app / f);
  // Without an entry of its own an empty folder would be lost, as no file below it implies it.
  std::filesystem::create_directories(app / "empty");
  std::filesystem::create_symlink(app / "index.html", app / "link.html");
  std::filesystem::create_symlink(app / "b", app / "linkdir");
  std::filesystem::create_symlink(tmp.path() / "missing", app / "dangling");
  // Opening a pipe for reading can block until a writer appears, so it has to be left out by its
  // type.
  ASSERT_EQ(::mkfifo((app / "pipe").c_str(), 0600), 0);

  auto entries = payloadEntries(app);
  ASSERT_TRUE(entries) << entries.error().text();
  // The order is by byte value, so "B.txt" comes before "a.txt", and each folder stands directly
  // before its contents.
  const std::vector<std::string> expected = {
      "manifest.json",     "app/B.txt",         "app/a.txt",           "app/api/",
      "app/api/run.php",   "app/api/x.sqlite",  "app/b/",              "app/b/a.txt",
      "app/b/z.txt",       "app/data.db",       "app/empty/",          "app/index.html",
      "app/notes-wal",     "app/sub/",          "app/sub/backup/",     "app/sub/backup/kept.txt",
      "app/sub/versoes",
  };
  EXPECT_EQ(names(*entries), expected);

  for (const PayloadEntry& e : *entries) {
    SCOPED_TRACE(e.name);
    const bool folder = e.name.ends_with("/");
    if (e.name == "manifest.json") {
      EXPECT_EQ(e.kind, PayloadEntry::Kind::Manifest);
    } else {
      EXPECT_EQ(e.kind, folder ? PayloadEntry::Kind::Folder : PayloadEntry::Kind::File);
    }
    if (e.kind == PayloadEntry::Kind::File) {
      // Dropping the four characters of "app/" turns "app/b/a.txt" into "b/a.txt", the path below
      // the app folder.
      EXPECT_EQ(e.source, app / e.name.substr(4));
    } else {
      EXPECT_TRUE(e.source.empty());
    }
  }
}

TEST(PayloadEntriesTest, NamesThatAreNotUTF8AreKeptEscaped) {
  TempDir tmp;
  // A lone byte E9 is not valid UTF-8, though Linux allows it in a file name. It must come out as
  // the text %E9 instead of being dropped or failing the listing.
  touch(tmp.path() / "app" / "caf\xE9.txt");
  auto entries = payloadEntries(tmp.path() / "app");
  ASSERT_TRUE(entries) << entries.error().text();
  // The manifest takes index 0, so the file is at index 1.
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ((*entries)[1].name, "app/caf%E9.txt");
}

TEST(PayloadEntriesTest, MissingFolderIsAnError) {
  TempDir tmp;
  auto entries = payloadEntries(tmp.path() / "nope");
  ASSERT_FALSE(entries);
  // The message must name the folder that could not be read.
  EXPECT_NE(entries.error().text().find("nope"), std::string::npos) << entries.error().text();
}

}  // namespace
}  // namespace quorvel
