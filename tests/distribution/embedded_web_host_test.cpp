/*
 * Checks how the window host program carried by the executable is put on disk: its bytes go to a
 * private folder under sys/web-host, and the path to run comes back. A second install with the
 * same bytes must leave a good file untouched, repair a damaged one and use a new folder when the
 * bytes change. The steps build on each other, since later ones reuse the first path.
 */
#include "distribution/embedded_web_host.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/file_io.h"
#include "tests/support/temp_dir.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;

// lstat looks at a link itself and not at its target. A replaced file shows as another inode, and
// 0 stands for a missing one.
ino_t inodeOf(const fs::path& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST(EmbeddedWebHost, WrittenOnceAndRewrittenWhenItDiffers) {
  TempDir root;
  // The literal is split after \x7f because E is a hex digit and would otherwise be read as part
  // of the escape.
  const std::string host = "\x7f" "ELF the host build one";
  auto first = installEmbeddedWebHost(host, root.path());
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->filename(), "quorvel-web-host");
  EXPECT_EQ(first->parent_path().parent_path(), root.path() / "sys" / "web-host");
  EXPECT_EQ(*readFile(*first), host);
  EXPECT_EQ(fs::status(*first).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(first->parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);

  // An intact copy is run as it is.
  const ino_t written = inodeOf(*first);
  EXPECT_EQ(*installEmbeddedWebHost(host, root.path()), *first);
  EXPECT_EQ(inodeOf(*first), written);

  // Damaged copies (same size, other bytes; a link) are written again.
  TempDir elsewhere;
  ASSERT_TRUE(writeFile(elsewhere.path() / "other", host, 0700));
  // Each damage hides from a cheaper check: the first keeps the size, and the link leads to a file
  // with the right bytes, so contents read through it look intact.
  const struct {
    const char* what;
    std::function<void()> damage;
  } cases[] = {
      {"same size", [&] { ASSERT_TRUE(writeFile(*first, std::string(host.size(), 'x'), 0700)); }},
      {"a link", [&] { fs::remove(*first); fs::create_symlink(elsewhere.path() / "other", *first); }},
  };
  for (const auto& c : cases) {
    c.damage();
    auto again = installEmbeddedWebHost(host, root.path());
    ASSERT_TRUE(again) << c.what;
    EXPECT_FALSE(fs::is_symlink(*again)) << c.what;
    EXPECT_EQ(*readFile(*again), host) << c.what;
  }

  // Another build of the host takes a folder of its own; the old one goes.
  auto second = installEmbeddedWebHost("\x7f" "ELF the host build two", root.path());
  ASSERT_TRUE(second);
  // Both builds have the same length, so the folder name has to depend on the bytes and not on the
  // size.
  EXPECT_NE(second->parent_path(), first->parent_path());
  EXPECT_FALSE(fs::exists(first->parent_path()));
}

TEST(EmbeddedWebHost, ABuildWithoutTheHostSaysSo) {
  TempDir root;
  EXPECT_TRUE(embeddedWebHostBytes().empty());
  auto none = installEmbeddedWebHost({}, root.path());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "este executável não traz o programa que mostra as janelas");
}

}  // namespace
}  // namespace quorvel
