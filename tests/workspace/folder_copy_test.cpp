/*
 * Runs copyDir on small trees built in a temporary folder and compares the result through treeOf,
 * which maps each relative path to the file's bytes, or to <dir> for a folder. The tests cover
 * what a copy leaves out (links, a pipe, named top-level entries), what it replaces in a target
 * that already holds entries, and what it must not touch: files outside the two folders and target
 * entries the source lacks. Each test builds its own source and target, so they share no state.
 */
#include "workspace/folder_copy.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/file_io.h"
#include "base/paths.h"
#include "tests/support/file_tree.h"
#include "tests/support/temp_dir.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;

TEST(CopyDir, NeverFollowsLinksAndPassesOverSpecialFiles) {
  TempDir tmp;
  const auto& root_ = tmp.path();
  auto src = root_ / "src";
  auto dst = root_ / "dst";
  ASSERT_TRUE(makeDirs(src / "sub"));
  ASSERT_TRUE(makeDirs(root_ / "fora"));
  ASSERT_TRUE(writeFile(src / "sub" / "real.txt", "bytes"));
  ASSERT_TRUE(writeFile(root_ / "fora" / "segredo.txt", "outside"));
  fs::create_symlink("sub/real.txt", src / "link.txt");
  fs::create_symlink(root_ / "fora" / "segredo.txt", src / "segredo.txt");
  fs::create_directory_symlink(root_ / "fora", src / "sub" / "fora");
  // This link points at the folder that holds it, so a copy that followed links would descend
  // through sub/loop/loop without end.
  fs::create_directory_symlink(".", src / "sub" / "loop");
  // A pipe with no writer blocks a plain open for reading, so a copy that tried to read it would
  // hang here. It must show up neither in the copied tree nor in skippedLinks.
  ASSERT_EQ(::mkfifo((src / "pipe").c_str(), 0644), 0);

  auto copied = copyDir(src, dst, {});
  ASSERT_TRUE(copied) << copied.error().text();
  EXPECT_EQ(treeOf(dst), (std::map<std::string, std::string>{{"sub", "<dir>"}, {"sub/real.txt", "bytes"}}));
  // Depth-first in name order, as the copy met them.
  EXPECT_EQ(copied->skippedLinks,
            (std::vector<std::string>{"link.txt", "segredo.txt", "sub/fora", "sub/loop"}));

  auto missing = copyDir(root_ / "nada", dst, {});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().text().find("nada"), std::string::npos);
}

// A restore copies into an app folder whose kept entries may be links: the
// copy replaces them and leaves what they pointed to alone.
TEST(CopyDir, ReplacesLinksInTheTargetAndNeverWritesThroughThem) {
  TempDir tmp;
  const auto& root = tmp.path();
  ASSERT_TRUE(makeDirs(root / "src" / "api"));
  ASSERT_TRUE(writeFile(root / "src" / "api" / "config.php", "new config"));
  ASSERT_TRUE(writeFile(root / "src" / "index.html", "page"));
  ASSERT_TRUE(makeDirs(root / "fora"));
  ASSERT_TRUE(writeFile(root / "fora" / "config.php", "outside config"));
  ASSERT_TRUE(writeFile(root / "fora" / "alvo.html", "outside page"));
  ASSERT_TRUE(makeDirs(root / "dst"));
  // The target's api is a link, and fora holds a config.php too: a copy that kept the link and
  // wrote api/config.php would overwrite the outside file.
  fs::create_directory_symlink(root / "fora", root / "dst" / "api");
  fs::create_symlink(root / "fora" / "alvo.html", root / "dst" / "index.html");

  ASSERT_TRUE(copyDir(root / "src", root / "dst", {}));
  EXPECT_EQ(treeOf(root / "fora"), (std::map<std::string, std::string>{{"alvo.html", "outside page"},
                                                                        {"config.php", "outside config"}}));
  EXPECT_EQ(treeOf(root / "dst"), (std::map<std::string, std::string>{
                                      {"api", "<dir>"}, {"api/config.php", "new config"}, {"index.html", "page"}}));
  EXPECT_FALSE(fs::is_symlink(root / "dst" / "api"));
  EXPECT_FALSE(fs::is_symlink(root / "dst" / "index.html"));
}

TEST(CopyDir, SkipsOnlyTopLevelNamesAndReplacesExistingFiles) {
  TempDir tmp;
  const auto& root = tmp.path();
  ASSERT_TRUE(makeDirs(root / "src" / "a" / "skip"));
  ASSERT_TRUE(writeFile(root / "src" / "skip", "top"));
  ASSERT_TRUE(writeFile(root / "src" / "a" / "skip" / "f", "deep"));
  ASSERT_TRUE(writeFile(root / "src" / "big", std::string(3 << 20, 'z')));
  ASSERT_TRUE(makeDirs(root / "dst"));
  ASSERT_TRUE(writeFile(root / "dst" / "big", "a longer old content that must not linger"));
  ASSERT_TRUE(writeFile(root / "dst" / "other", "left alone"));

  // Names are matched exactly and at the top level: "skip" drops src/skip but not src/a/skip, and
  // "A" does not drop the folder a.
  ASSERT_TRUE(copyDir(root / "src", root / "dst", {"skip", "A"}));
  auto tree = treeOf(root / "dst");
  EXPECT_FALSE(tree.contains("skip"));
  EXPECT_EQ(tree["a/skip/f"], "deep");
  EXPECT_EQ(tree["big"], std::string(3 << 20, 'z'));
  EXPECT_EQ(tree["other"], "left alone");
}

}  // namespace
}  // namespace quorvel
