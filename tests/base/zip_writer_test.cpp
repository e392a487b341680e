/*
 * Checks that archives written by several worker threads hold the same entries, in the same order,
 * as were added. Entries are queued by the add calls, close() finishes the archive, and only then
 * do the tests read it back and compare names, bytes, modes and times. Failures met by a worker
 * are expected from close(), together with an empty folder. Names that are not UTF-8 are checked
 * both alone and inside an archive.
 */
#include "base/zip_writer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"
#include "tests/support/zip_contents.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;

using Stored = testing_zip::Stored;
using testing_zip::readAll;

// The same size and seed give the same bytes. About one byte in seven may take any value and the
// others are one of four letters, so the data compresses, but not to almost nothing.
std::string randomBytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng() % 7 == 0 ? rng() : 'a' + rng() % 4);
  return s;
}

// Entries come out in the order they were added, whatever worker finished
// first, even when the queue between workers and archive is at its smallest.
TEST(ParallelZipWriter, EntriesKeepTheirOrderBytesAndAttributes) {
  TempDir dir;
  std::vector<std::pair<std::string, std::string>> files;
  // Every fifth file is empty; the others grow from 17419 bytes at i = 1 to 678923 at i = 39, so
  // workers finish at different times.
  for (int i = 0; i < 40; ++i) {
    // Sizes from nothing to several pieces of the workers' reads.
    const std::size_t size = i % 5 == 0 ? 0 : static_cast<std::size_t>(i) * 17 * 1024 + 11;
    files.emplace_back("f" + std::to_string(i), randomBytes(size, static_cast<unsigned>(i)));
    std::ofstream(dir.path() / files.back().first, std::ios::binary) << files.back().second;
  }
  std::vector<std::pair<std::string, std::string>> expected;
  // The number of workers must not show in the result, so the same expectations hold for one,
  // three and eight.
  for (int threads : {1, 3, 8}) {
    SCOPED_TRACE(threads);
    const fs::path path = dir.path() / ("t" + std::to_string(threads) + ".zip");
    auto writer = ParallelZipWriter::create(path, {.level = 6, .threads = static_cast<unsigned>(threads), .queuedBytes = 1});
    ASSERT_TRUE(writer) << writer.error().text();
    expected.clear();
    // The two undated entries have to be added first, as the checks below tell them from the files
    // by index.
    ASSERT_TRUE((*writer)->addBytes("meta.json", "{}", {.mtime = std::nullopt, .zeroTime = true, .unixMode = std::nullopt}));
    expected.emplace_back("meta.json", "{}");
    ASSERT_TRUE((*writer)->addFolder("pasta", {.mtime = std::nullopt, .zeroTime = true, .unixMode = S_IFDIR | 0755}));
    // The folder was added without a slash but is stored with one.
    expected.emplace_back("pasta/", "");
    for (const auto& [file, bytes] : files) {
      const std::string name = "pasta/" + file + ".txt";
      ASSERT_TRUE((*writer)->addFile(name, dir.path() / file, {.mtime = 1700000000, .zeroTime = false, .unixMode = S_IFREG | 0640}));
      expected.emplace_back(name, bytes);
    }
    ASSERT_TRUE((*writer)->close());
    const auto stored = readAll(path);
    ASSERT_EQ(stored.size(), expected.size());
    for (std::size_t i = 0; i < stored.size(); ++i) {
      SCOPED_TRACE(stored[i].name);
      EXPECT_EQ(stored[i].name, expected[i].first);
      EXPECT_TRUE(stored[i].bytes == expected[i].second);
      if (i >= 2) {
        EXPECT_EQ(stored[i].method, ZIP_CM_DEFLATE);
        EXPECT_EQ(stored[i].mode, static_cast<zip_uint32_t>(S_IFREG | 0640));
        // ZIP's basic time field counts in steps of two seconds, so an odd time would come back
        // one second lower. This one is even and returns unchanged.
        EXPECT_EQ(stored[i].mtime, 1700000000 - 1700000000 % 2);
      }
    }
    EXPECT_EQ(stored[0].method, ZIP_CM_DEFLATE);
    EXPECT_EQ(stored[1].method, ZIP_CM_STORE);
    EXPECT_EQ(stored[1].mode, static_cast<zip_uint32_t>(S_IFDIR | 0755));
    const auto dates = testing_zip::dosFields(path);
    ASSERT_EQ(dates.size(), expected.size());
    for (std::size_t i = 0; i < dates.size(); ++i) {
      SCOPED_TRACE(dates[i].name);
      const bool undated = i < 2;
      // An undated entry has four zero bytes for time and date, in its local header and in the
      // central directory; a dated one must not.
      EXPECT_EQ(dates[i].local == std::string(4, '\0'), undated);
      EXPECT_EQ(dates[i].central == std::string(4, '\0'), undated);
    }
  }
}

// A file that cannot be read when its turn comes fails the archive with its
// own error, and nothing is left at the path.
TEST(ParallelZipWriter, AFileGoneBeforeItsTurnFailsTheArchiveAndLeavesNothing) {
  TempDir dir;
  const fs::path path = dir.path() / "a.zip";
  const fs::path file = dir.path() / "some";
  std::ofstream(file) << "x";
  // The smallest queue holds the workers back until the archive is written,
  // so the file is gone before any of them reaches it.
  auto writer = ParallelZipWriter::create(path, {.level = 6, .threads = 2, .queuedBytes = 1});
  ASSERT_TRUE(writer);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE((*writer)->addBytes("b" + std::to_string(i), randomBytes(300000, 1)));
  // Adding succeeds while the file is still there. Its contents are read later by a worker, so the
  // failure appears only in close().
  ASSERT_TRUE((*writer)->addFile("some", file));
  fs::remove(file);
  auto closed = (*writer)->close();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().text(), "open " + file.string() + ": No such file or directory");
  EXPECT_FALSE(fs::exists(path));
  // The source file was removed above, so an empty folder also shows that no temporary file stayed
  // behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 0);
}

TEST(ParallelZipWriter, NamesAreStoredAsUTF8AndEscapedOnlyWhereTheyAreNot) {
  // Only the bytes that break UTF-8 are escaped, including cut-off, overlong and surrogate
  // sequences. A "%" in a valid name is left alone, so an escaped name can equal one that was
  // given that way. The split literal keeps "b" from being read as part of the hex escape.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"app/índice.html", "app/índice.html"},
      {"a\xff" "b", "a%FFb"},
      {"latin\xe9.txt", "latin%E9.txt"},
      {"half\xc3", "half%C3"},
      {"overlong\xc0\xaf", "overlong%C0%AF"},
      {"surrogate\xed\xa0\x80", "surrogate%ED%A0%80"},
      {"emoji\xf0\x9f\x98\x80", "emoji\xf0\x9f\x98\x80"},
      {"100%.txt", "100%.txt"},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(zipStorableName(in), out);
    EXPECT_EQ(isValidUTF8(in), in == out);
  }

  // Two names that meet once escaped are both kept.
  TempDir dir;
  const fs::path path = dir.path() / "n.zip";
  auto writer = ParallelZipWriter::create(path);
  ASSERT_TRUE(writer);
  ASSERT_TRUE((*writer)->addBytes("x%FF", "1"));
  ASSERT_TRUE((*writer)->addBytes("x\xff", "2"));
  ASSERT_TRUE((*writer)->close());
  const auto stored = readAll(path);
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].name, "x%FF");
  // The second name also becomes "x%FF", which is taken, so it gets "~2" and the first entry keeps
  // its name.
  EXPECT_EQ(stored[1].name, "x%FF~2");
  EXPECT_EQ(stored[1].bytes, "2");
}

}  // namespace
}  // namespace quorvel
