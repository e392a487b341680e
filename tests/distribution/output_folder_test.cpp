/*
 * Covers the rules for the folder a distribution is written to: whether one path lies inside
 * another, which folder a chosen location turns into, and which locations are refused. The first
 * two are checked with tables of paths alone. The last needs real folders and a symbolic link,
 * because the answer depends on where a path leads.
 */
#include "distribution/output_folder.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/temp_dir.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;

// Purely lexical: none of these paths exists.
TEST(OutputFolderTest, PathIsInsideDir) {
  struct Case { const char* path, *folder; bool inside; };
  // Whole components are compared, not characters: "/a/bc" begins with "/a/b" but lies outside it,
  // and "..b" is an ordinary name, not a step up. A folder counts as inside itself.
  const Case cases[] = {
      {"/a/b", "/a/b", true},       {"/a/b/", "/a/b", true},     {"/a/b/c", "/a/b", true},
      {"/a/b/../b/c", "/a/b", true}, {"/a", "/a/b", false},       {"/a/bc", "/a/b", false},
      {"/a/..b", "/a", true},       {"/x/y", "/a/b", false},     {"rel/x", "/a", false},
      {"/", "/", true},             {"/a", "/", true},           {"", "/a", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " in " + c.folder);
    EXPECT_EQ(pathIsInsideDir(c.path, c.folder), c.inside);
  }
}

TEST(OutputFolderTest, DistributionFolderFor) {
  struct Case {
    const char* chosen;
    const char* expected;
  };
  // The app's name is appended unless the last component already is that name in either case.
  // "DEMO/" loses just its slash, while "demo2" is another name and gains a "demo" below it.
  const Case cases[] = {
      {"/home/u/out", "/home/u/out/demo"},
      {"/home/u/demo", "/home/u/demo"},
      {"/home/u/DEMO", "/home/u/DEMO"},
      {"/home/u/DEMO/", "/home/u/DEMO"},
      {"/home/u/demo2", "/home/u/demo2/demo"},
      {"/", "/demo"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.chosen);
    EXPECT_EQ(distributionFolderFor(c.chosen, "demo"), fs::path(c.expected));
  }
}

TEST(OutputFolderTest, RefusesTheAppFolderAndTheDataRoot) {
  TempDir tmp;
  const fs::path root = tmp.path() / "data";
  const fs::path app = root / "apps" / "demo";
  fs::create_directories(app);
  fs::create_directories(tmp.path() / "out");
  // The link lies outside the data root but leads into it, so comparing the text of the paths
  // would not catch it.
  fs::create_symlink(app, tmp.path() / "link-to-app");
  struct Case {
    fs::path folder;
    bool refused;
  };
  // "data-other" shares only a prefix of letters with the data root and is allowed. Some of these
  // folders do not exist yet, so links must be resolved in the part of the path that does.
  const Case cases[] = {
      {tmp.path() / "out" / "demo", false},
      {tmp.path() / "data-other" / "demo", false},
      {app, true},
      {app / "dist" / "demo", true},
      {root / "apps" / "demo", true},
      {root / "sys" / "demo", true},
      {tmp.path() / "link-to-app" / "demo", true},
      {tmp.path(), true},  // holds the data root: the folder ZIP would carry it
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder.string());
    const Status st = checkDistributionFolder(c.folder, app, root);
    EXPECT_EQ(!st.has_value(), c.refused);
    if (!st) {
      EXPECT_TRUE(st.error().text().starts_with("pasta de destino inválida: ")) << st.error().text();
      EXPECT_EQ(st.error().kind(), ErrorKind::Invalid);
    }
  }
}

}  // namespace
}  // namespace quorvel
