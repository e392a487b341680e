/*
 * Exercises the per-user temporary folder and the files written into it. The fixture points TMPDIR
 * at a fresh folder, so the expected path can be worked out from the user id and the real
 * temporary folder is not involved. The tests then tamper with modes and links and call the
 * functions again.
 */
#include "distribution/private_temp.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/file_io.h"
#include "tests/support/temp_dir.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;

class PrivateTempTest : public ::testing::Test {
 protected:
  // Declared first because `env` and `mine` are initialised from it; it is also destroyed last,
  // after `env`.
  TempDir tmp;
  ScopedEnv env{"TMPDIR", tmp.path().string()};
  fs::path mine = tmp.path() / ("quorvel-" + std::to_string(::getuid()));
  unsigned modeOf(const fs::path& p) {
    struct stat st {};
    // lstat reports on a link itself, not its target. The mask drops the file type, and a missing
    // path gives 0.
    return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
  }
};

TEST_F(PrivateTempTest, IsTheUsersOwnClosedFolder) {
  auto dir = privateTempDir();
  ASSERT_TRUE(dir) << dir.error().text();
  EXPECT_EQ(*dir, mine);
  EXPECT_EQ(modeOf(mine), 0700u);
  // A folder someone opened up is closed again.
  ::chmod(mine.c_str(), 0777);
  ASSERT_TRUE(privateTempDir());
  EXPECT_EQ(modeOf(mine), 0700u);
}

TEST_F(PrivateTempTest, ALinkInItsPlaceIsRefused) {
  const fs::path elsewhere = tmp.path() / "elsewhere";
  fs::create_directory(elsewhere);
  fs::create_directory_symlink(elsewhere, mine);
  EXPECT_FALSE(privateTempDir());
  EXPECT_FALSE(makePrivateScratchDir("x-"));
}

TEST_F(PrivateTempTest, FilesAreNeverWrittenThroughALink) {
  auto dir = privateTempDir();
  ASSERT_TRUE(dir);
  const fs::path target = tmp.path() / "target.txt";
  ASSERT_TRUE(writeFile(target, "intacto"));
  fs::create_symlink(target, *dir / "trace.txt");
  EXPECT_FALSE(writePrivateTempFile(*dir / "trace.txt", "sobrescrito"));
  // A refusal is not enough on its own; the link's target must also keep its old content.
  EXPECT_EQ(*readFile(target), "intacto");
  ASSERT_TRUE(writePrivateTempFile(*dir / "other.txt", "ok", 0644));
  EXPECT_EQ(modeOf(*dir / "other.txt"), 0644u);
}

}  // namespace
}  // namespace quorvel
