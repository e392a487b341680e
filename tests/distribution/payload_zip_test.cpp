/*
 * Packs small app folders into payload archives and reads the result back. Each test builds a
 * folder named demo, lists it with payloadEntries and hands that list to writePayloadZip along
 * with the manifest text. Listing and writing are separate steps, so a test can change the folder
 * between them or keep a database open across both. The checks cover entry order, compression,
 * modes and times, SQLite content, and what remains after a failure.
 */
#include "distribution/payload_zip.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <zip.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "distribution/payload_entries.h"
#include "tests/support/temp_dir.h"
#include "tests/support/zip_contents.h"

namespace quorvel {
namespace {
namespace fs = std::filesystem;

using testing_zip::Stored;
const auto readArchive = testing_zip::readAll;

// The stream is a temporary that closes at the end of its statement, so the text is on disk before
// the mode is set. Setting the mode explicitly keeps the process umask out of the result.
void put(const fs::path& file, std::string_view text, fs::perms perms = fs::perms(0644)) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
  fs::permissions(file, perms);
}

// A failed ASSERT returns from this helper only; the calling test records the failure and carries
// on.
void exec(sqlite3* db, const char* sql) { ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db); }

TEST(PayloadZip, ManifestFirstUndatedThenTheAppWithTimesAndModes) {
  TempDir tmp;
  const fs::path app = tmp.path() / "demo";
  put(app / "index.html", "<h1>oi</h1>", fs::perms(0640));
  put(app / "tools/run.sh", "#!/bin/sh\necho oi\n", fs::perms(0755));
  // Neither this zip nor its folder appears in the wanted list below, so both must be left out.
  put(app / "backup/old.zip", "velho");
  // Holds no files, so it reaches the archive only if folders get entries of their own.
  fs::create_directories(app / "empty");
  for (const char* f : {"index.html", "tools/run.sh"}) {
    // Zip's DOS times count in steps of two seconds. This even number survives the round trip and
    // can be compared exactly.
    const auto when = fs::file_time_type::clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(1700000000)));
    fs::last_write_time(app / f, when);
  }
  auto entries = payloadEntries(app);
  ASSERT_TRUE(entries) << entries.error().text();
  const fs::path zip = tmp.path() / "payload.zip";
  const std::string manifest = "{\n  \"app_id\": \"demo\"\n}";
  ASSERT_TRUE(writePayloadZip(zip, *entries, manifest));

  const auto stored = readArchive(zip);
  // Must stop the test on a mismatch, since the loop below uses one index for both lists.
  ASSERT_EQ(stored.size(), entries->size());
  for (std::size_t i = 0; i < stored.size(); ++i) EXPECT_EQ(stored[i].name, (*entries)[i].name);
  EXPECT_EQ(stored[0].name, "manifest.json");
  EXPECT_EQ(stored[0].bytes, manifest);
  EXPECT_EQ(stored[0].method, ZIP_CM_DEFLATE);
  // The manifest and the folders are undated, the files keep their times.
  for (const auto& d : testing_zip::dosFields(zip)) {
    SCOPED_TRACE(d.name);
    const bool undated = d.name == "manifest.json" || d.name.ends_with("/");
    // The DOS time and date take two bytes each, and undated means all four are zero. Comparing
    // with `undated` also fails a file that lost its time.
    EXPECT_EQ(d.local == std::string(4, '\0'), undated);
    EXPECT_EQ(d.central == std::string(4, '\0'), undated);
  }

  struct Want {
    std::string name;
    zip_uint16_t method;
    zip_uint32_t mode;  // 0: not checked
    std::string bytes;
  };
  const std::vector<Want> wanted = {
      {"app/empty/", ZIP_CM_STORE, 0, ""},
      {"app/index.html", ZIP_CM_DEFLATE, S_IFREG | 0640, "<h1>oi</h1>"},
      {"app/tools/", ZIP_CM_STORE, 0, ""},
      {"app/tools/run.sh", ZIP_CM_DEFLATE, S_IFREG | 0755, "#!/bin/sh\necho oi\n"},
  };
  ASSERT_EQ(stored.size(), wanted.size() + 1);
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    // Skips the manifest, which was checked above: wanted[0] pairs with stored[1].
    const Stored& s = stored[i + 1];
    SCOPED_TRACE(s.name);
    EXPECT_EQ(s.name, wanted[i].name);
    EXPECT_EQ(s.method, wanted[i].method);
    EXPECT_EQ(s.bytes, wanted[i].bytes);
    // Folders carry 0 here, which skips the time check as well, as they have no date to compare.
    if (wanted[i].mode) {
      EXPECT_EQ(s.mode, wanted[i].mode);
      EXPECT_EQ(s.mtime, 1700000000);
    }
  }
}

// A database being written goes in with what its write-ahead log holds; the
// log itself stays out and the copy opens on its own.
TEST(PayloadZip, ALiveDatabaseIsPackedFromAConsistentCopy) {
  TempDir tmp;
  const fs::path app = tmp.path() / "demo";
  put(app / "index.php", "<?php echo 1;");
  fs::create_directories(app / "api");
  const fs::path dbFile = app / "api" / "data.sqlite";
  sqlite3* live = nullptr;
  ASSERT_EQ(sqlite3_open(dbFile.c_str(), &live), SQLITE_OK);
  // With automatic checkpoints off, the inserted rows stay in the write-ahead log. A copy of the
  // main file alone would miss them.
  exec(live, "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0; CREATE TABLE t(v TEXT);");
  for (int i = 0; i < 50; ++i) exec(live, "INSERT INTO t VALUES ('linha')");
  ASSERT_TRUE(fs::exists(app / "api" / "data.sqlite-wal"));
  fs::permissions(dbFile, fs::perms(0600));
  // Taken before packing, so the expected time is that of the original database and not of a copy
  // made from it.
  const auto mtime = fs::last_write_time(dbFile);

  auto entries = payloadEntries(app);
  ASSERT_TRUE(entries);
  const fs::path zip = tmp.path() / "payload.zip";
  const Status written = writePayloadZip(zip, *entries, "{}");
  // Closed only after the write, because closing the last connection would checkpoint the log and
  // remove it. It comes before the assertion so that a failed write still releases the handle.
  sqlite3_close(live);
  ASSERT_TRUE(written) << written.error().text();

  const auto stored = readArchive(zip);
  const Stored* packed = nullptr;
  for (const Stored& s : stored) {
    EXPECT_FALSE(s.name.ends_with("-wal") || s.name.ends_with("-shm")) << s.name;
    if (s.name == "app/api/data.sqlite") packed = &s;
  }
  ASSERT_NE(packed, nullptr);
  EXPECT_EQ(packed->mode, static_cast<zip_uint32_t>(S_IFREG | 0600));
  // Rounds down to the even second a DOS time can hold: 1700000001 becomes 1700000000.
  EXPECT_EQ(packed->mtime, std::chrono::system_clock::to_time_t(fs::file_time_type::clock::to_sys(mtime)) / 2 * 2);

  // The new folder has no log beside the database, so all 50 rows must come from the packed file
  // itself.
  const fs::path alone = tmp.path() / "unpacked" / "data.sqlite";
  put(alone, packed->bytes);
  sqlite3* copy = nullptr;
  ASSERT_EQ(sqlite3_open_v2(alone.c_str(), &copy, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(copy, "SELECT count(*) FROM t", -1, &stmt, nullptr), SQLITE_OK) << sqlite3_errmsg(copy);
  ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(stmt, 0), 50);
  sqlite3_finalize(stmt);
  sqlite3_close(copy);
}

TEST(PayloadZip, AFailureEndsTheArchiveAndLeavesNothing) {
  struct Case {
    const char* what;
    std::string databaseBytes;  // empty: the file is removed after the walk
    const char* textPart;
  };
  // The explicit length 16 keeps the NUL that ends the SQLite header. The 200 filler bytes after
  // it make a file that starts like a database but cannot be read as one.
  const std::vector<Case> cases = {
      {"a database file that is not one", std::string("SQLite format 3\0", 16) + std::string(200, 'x'),
       "falha ao copiar o banco de dados"},
      {"a file gone after the walk", "", "stat"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    const fs::path app = tmp.path() / "demo";
    put(app / "index.html", "oi");
    put(app / "api" / "data.sqlite", c.databaseBytes.empty() ? "dados" : c.databaseBytes);
    auto entries = payloadEntries(app);
    ASSERT_TRUE(entries);
    // The entry list still names the file, so the failure comes up during writing and not during
    // the walk.
    if (c.databaseBytes.empty()) fs::remove(app / "api" / "data.sqlite");
    const fs::path zip = tmp.path() / "payload.zip";
    const Status written = writePayloadZip(zip, *entries, "{}");
    ASSERT_FALSE(written);
    EXPECT_NE(written.error().text().find(c.textPart), std::string::npos) << written.error().text();
    // The error alone is not enough: no partial archive may stay at the target path.
    EXPECT_FALSE(fs::exists(zip));
  }
}

}  // namespace
}  // namespace quorvel
