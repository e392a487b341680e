#include "workspace/folder_copy.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>

#include "base/file_io.h"
#include "base/paths.h"
#include "tests/support/temp_dir.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;

std::map<std::string, std::string> treeOf(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    out[fs::relative(e.path(), dir).string()] = e.is_directory() ? "<dir>" : *readFile(e.path());
  return out;
}

TEST(CopyDir, FollowsFileLinksAndPassesOverSpecialFiles) {
  TempDir tmp;
  const auto& root_ = tmp.path();
  auto src = root_ / "src";
  auto dst = root_ / "dst";
  ASSERT_TRUE(makeDirs(src / "sub"));
  ASSERT_TRUE(writeFile(src / "sub" / "real.txt", "bytes"));
  fs::create_symlink("sub/real.txt", src / "link.txt");
  fs::create_directory_symlink(".", src / "sub" / "loop");
  ASSERT_EQ(::mkfifo((src / "pipe").c_str(), 0644), 0);

  ASSERT_TRUE(copyDir(src, dst, {}));
  EXPECT_EQ(treeOf(dst), (std::map<std::string, std::string>{
                             {"link.txt", "bytes"}, {"sub", "<dir>"}, {"sub/real.txt", "bytes"}}));
  EXPECT_FALSE(fs::is_symlink(dst / "link.txt"));

  auto missing = copyDir(root_ / "nada", dst, {});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().text().find("nada"), std::string::npos);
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

  ASSERT_TRUE(copyDir(root / "src", root / "dst", {"skip", "A"}));
  auto tree = treeOf(root / "dst");
  EXPECT_FALSE(tree.contains("skip"));
  EXPECT_EQ(tree["a/skip/f"], "deep");
  EXPECT_EQ(tree["big"], std::string(3 << 20, 'z'));
  EXPECT_EQ(tree["other"], "left alone");
}

}  // namespace
}  // namespace quorvel
