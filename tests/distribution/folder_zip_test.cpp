/*
 * Checks the ZIP made from a distribution folder by packing small trees on disk and reading the
 * archive back. One test covers entry order, compression, times and permissions; the other writes
 * the archive into the very folder it packs. Symbolic links and the archive's own earlier version
 * must stay out of the result.
 */
#include "distribution/folder_zip.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include "base/file_io.h"
#include "base/paths.h"
#include "tests/support/temp_dir.h"
#include "tests/support/zip_contents.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using testing_zip::readAll;

TEST(FolderZip, FoldersAreStoredBareAndFilesKeepTimeAndMode) {
  TempDir dir;
  const fs::path folder = dir.path() / "demo";
  ASSERT_TRUE(makeDirs(folder / "b" / "c"));
  ASSERT_TRUE(writeFile(folder / "demo", "exe", 0755));
  ASSERT_TRUE(writeFile(folder / "b" / "c" / "z.txt", "zzz", 0600));
  ASSERT_TRUE(writeFile(folder / "a.txt", std::string(5000, 'a')));
  fs::create_symlink("/etc/passwd", folder / "link");  // never followed, never stored
  const std::time_t when = 1700000000;
  // The pair is access time, then modification time. The second count is even, so it would survive
  // even ZIP's two-second time step.
  struct timespec times[2] = {{when, 0}, {when, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (folder / "a.txt").c_str(), times, 0), 0);

  const fs::path zip = dir.path() / "out" / "demo.zip";
  // The folder "out" does not exist yet; the writer has to create it.
  ASSERT_TRUE(writeDistributionFolderZip(folder, zip, "demo"));
  const auto entries = readAll(zip);
  ASSERT_EQ(entries.size(), 5u);
  // Entries come in path order, each folder ahead of its contents and with a closing slash.
  const char* names[] = {"a.txt", "b/", "b/c/", "b/c/z.txt", "demo"};
  for (std::size_t i = 0; i < entries.size(); ++i) EXPECT_EQ(entries[i].name, names[i]);
  EXPECT_EQ(entries[0].method, ZIP_CM_DEFLATE);
  EXPECT_EQ(entries[0].mtime, when);
  EXPECT_EQ(entries[1].method, ZIP_CM_STORE);
  EXPECT_EQ(entries[1].bytes, "");
  // The mask drops the file type bits and leaves the permissions.
  EXPECT_EQ(entries[3].mode & 0777, 0600u);
  EXPECT_EQ(entries[4].mode & 0777, 0755u);
}

TEST(FolderZip, AnArchiveInsideTheFolderLeavesNothingBesideIt) {
  TempDir dir;
  const fs::path folder = dir.path() / "demo";
  ASSERT_TRUE(makeDirs(folder));
  ASSERT_TRUE(writeFile(folder / "demo", "exe"));
  ASSERT_TRUE(writeFile(folder / "demo.zip", "an older archive"));
  // The old archive sits among the files to pack and must be replaced, not swallowed as an entry.
  ASSERT_TRUE(writeDistributionFolderZip(folder, folder / "demo.zip", "Demo"));
  const auto entries = readAll(folder / "demo.zip");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, "demo");
  // A temporary file left next to the folder would show up here as a second name.
  std::vector<std::string> parent;
  for (const auto& e : fs::directory_iterator(dir.path())) parent.push_back(e.path().filename().string());
  EXPECT_EQ(parent, std::vector<std::string>{"demo"});
}

}  // namespace
}  // namespace quorvel
