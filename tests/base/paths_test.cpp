/*
 * Runs the path and file helpers against a real temporary tree and looks at the names and
 * permission bits they leave there. The fixture points APPDATA into that tree, which moves the
 * product folders away from the user's own data. Tests that compare modes also hold the umask at
 * 0. Several path getters create the folder they name, so in places a check relies on the getter
 * called before it.
 */
#include "base/paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>

#include "base/file_io.h"
#include "tests/support/temp_dir.h"

namespace quorvel {
namespace {

// Gives 0 when stat fails, so a missing path shows up as a wrong mode. stat follows links, so for
// a link this is the mode of its target.
unsigned modeOf(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Directory iteration has no fixed order; the set makes the comparison independent of it. Names
// below the first level are not listed.
std::set<std::string> namesIn(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// A failed ASSERT in here leaves touch alone: the calling test is marked as failed but runs on.
void touch(const fs::path& p) { ASSERT_TRUE(writeFile(p, "x")) << p; }

// The process umask, set to 0 for the scope so modes show exactly what was asked.
struct NoUmask {
  // The umask belongs to the whole process, and umask() returns the former value as it sets the
  // new one. Declare this before creating whatever is to be measured.
  mode_t old = ::umask(0);
  ~NoUmask() { ::umask(old); }
};

// Every test gets its own data root through APPDATA, as the program's tests do.
class PathsTest : public ::testing::Test {
 protected:
  // tmp has to come before appdata: members are initialised in order of declaration, and the value
  // of appdata is built from tmp.path().
  TempDir tmp;
  ScopedEnv appdata{"APPDATA", (tmp.path() / "roaming").string()};
  // Spelled out by hand, without the functions under test, and creates nothing.
  fs::path root() const { return tmp.path() / "roaming" / "quorvel"; }
};

// An empty variable counts the same as one that is absent. A relative XDG_DATA_HOME is passed over
// too, so "relative/data" ends at /h/.local/share.
TEST(RoamingAppDataDir, PrefersAppDataThenXdgThenHome) {
  struct Case {
    std::optional<std::string> appdata, xdg, home;
    fs::path want;
  } const cases[] = {
      {"/a/roaming", "/x/data", "/h", "/a/roaming"},
      {std::nullopt, "/x/data", "/h", "/x/data"},
      {"", "/x/data", "/h", "/x/data"},
      {std::nullopt, std::nullopt, "/h", "/h/.local/share"},
      {std::nullopt, "", "/h", "/h/.local/share"},
      {std::nullopt, "relative/data", "/h", "/h/.local/share"},
  };
  for (const auto& c : cases) {
    ScopedEnv a("APPDATA", c.appdata), x("XDG_DATA_HOME", c.xdg), h("HOME", c.home);
    EXPECT_EQ(roamingAppDataDir(), c.want) << c.want;
  }
}

// Other users of the machine must not read the catalogue, the apps or the web
// storage: the data root itself is private, what lies below keeps 0755.
TEST_F(PathsTest, DataRootIsCreatedPrivateAndItsTopFoldersWith0755) {
  NoUmask u;
  // These getters also create their folders, so the mode checks below depend on the calls standing
  // first.
  EXPECT_EQ(productRootDir(), root());
  EXPECT_EQ(productSysDir(), root() / "sys");
  EXPECT_EQ(productAppsDir(), root() / "apps");
  EXPECT_EQ(modeOf(root()), 0700u);
  EXPECT_EQ(modeOf(root().parent_path()), 0755u);  // only the root is the program's
  for (auto p : {root() / "sys", root() / "apps"}) EXPECT_EQ(modeOf(p), 0755u) << p;
  EXPECT_EQ(productWebStorageDir(), root() / "sys" / "webview");
  EXPECT_EQ(modeOf(root() / "sys" / "webview"), 0700u);
}

TEST_F(PathsTest, StartTightensAnOpenDataRootAndSaysSo) {
  NoUmask u;
  // With the umask at 0 these folders start as 0777; the chmod calls then give two of them the
  // distinct modes that the messages must quote. sys gets no message of its own.
  fs::create_directories(root() / "sys" / "webview");
  ::chmod(root().c_str(), 0755);
  ::chmod((root() / "sys" / "webview").c_str(), 0775);
  auto lines = tightenDataRoot();
  // Has to stop the test on a mismatch, since the next lines index into the result.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], root().string() + " was open to other users (mode 0755); now 0700");
  EXPECT_EQ(lines[1], (root() / "sys" / "webview").string() + " was open to other users (mode 0775); now 0700");
  EXPECT_EQ(modeOf(root()), 0700u);
  EXPECT_EQ(modeOf(root() / "sys" / "webview"), 0700u);
  EXPECT_TRUE(tightenDataRoot().empty());  // nothing more to say
}

TEST_F(PathsTest, PrivateFilesAreCreated0600AndTightenedButLinksAreNotFollowed) {
  NoUmask u;
  auto file = tmp.path() / "private.db";
  ASSERT_TRUE(ensurePrivateFile(file));
  EXPECT_EQ(modeOf(file), 0600u);
  EXPECT_EQ(fs::file_size(file), 0u);
  ASSERT_TRUE(writeFile(file, "data", 0644));
  ASSERT_TRUE(ensurePrivateFile(file));
  EXPECT_EQ(modeOf(file), 0600u);
  EXPECT_EQ(*readFile(file), "data");  // an existing file keeps its content

  auto target = tmp.path() / "elsewhere.txt";
  ASSERT_TRUE(writeFile(target, "x", 0644));
  fs::create_symlink(target, tmp.path() / "link");
  // A link and a missing path both answer false. The mode is then read from the target itself, to
  // show that the change did not pass through the link.
  EXPECT_EQ(makePrivate(tmp.path() / "link"), false);
  EXPECT_EQ(modeOf(target), 0644u);
  EXPECT_EQ(makePrivate(tmp.path() / "missing"), false);
}

TEST_F(PathsTest, OverrideWinsOverAppData) {
  auto dist = tmp.path() / "dist-root";
  setDataRootOverride(dist);
  // The override outlives the call that set it, so the result is kept and the override cleared
  // before anything is checked. An empty path clears it, as the last check shows.
  auto apps = productAppsDir();
  setDataRootOverride({});
  EXPECT_EQ(apps, dist / "apps");
  EXPECT_TRUE(fs::is_directory(dist / "apps"));
  EXPECT_EQ(productRootDir(), root());
}

TEST_F(PathsTest, AppFoldersUseTheNormalisedId) {
  NoUmask u;
  EXPECT_EQ(appDir(" Meu App "), root() / "apps" / "meu-app");
  EXPECT_FALSE(fs::exists(appDir("Meu App")));  // asking is not creating
  auto made = ensureAppDir("Meu App");
  ASSERT_TRUE(made) << made.error().text();
  EXPECT_EQ(*made, root() / "apps" / "meu-app");
  EXPECT_EQ(modeOf(*made), 0755u);
  EXPECT_TRUE(ensureAppDir("meu-app"));  // existing folder is fine
  // The id is normalised before it is joined to the path, so no ".." or slash is left to climb out
  // of apps.
  EXPECT_EQ(appDir("../../etc"), root() / "apps" / "etc");
}

TEST_F(PathsTest, EnsureAppDirReportsTheFileSystemError) {
  touch(productAppsDir() / "taken");  // a file where the folder should go
  auto r = ensureAppDir("taken");
  ASSERT_FALSE(r);
  // The wording comes from the system, so the test just asks that the message names the path.
  EXPECT_NE(r.error().text().find("taken"), std::string::npos) << r.error().text();
}

TEST_F(PathsTest, EntryFileIsHtmlThenPhpRegularFilesOnly) {
  auto both = tmp.path() / "both", phpOnly = tmp.path() / "php", empty = tmp.path() / "empty";
  for (auto d : {both, phpOnly, empty}) fs::create_directories(d);
  touch(both / "index.html");
  touch(both / "index.php");
  fs::create_directories(phpOnly / "index.html");  // a folder does not count
  touch(phpOnly / "index.php");
  EXPECT_EQ(renderableAppEntryPath(both), both / "index.html");
  EXPECT_EQ(renderableAppEntryPath(phpOnly), phpOnly / "index.php");
  EXPECT_EQ(renderableAppEntryPath(empty), fs::path());
  EXPECT_EQ(renderableAppEntryPath(tmp.path() / "missing"), fs::path());
  // This asks for index.php alone, so it holds for the first folder even though index.html is the
  // entry chosen there.
  EXPECT_TRUE(dirHasPHPAppEntry(both));
  EXPECT_TRUE(dirHasPHPAppEntry(phpOnly));
  EXPECT_FALSE(dirHasPHPAppEntry(empty));

  auto app = *ensureAppDir("x");
  // With no entry file yet, the path falls back to index.html. Once index.php exists it is
  // returned instead, and "X" leads to the same folder as "x".
  EXPECT_EQ(appIndexPath("x"), app / "index.html");  // missing, but named
  touch(app / "index.php");
  EXPECT_EQ(appIndexPath("X"), app / "index.php");
}

TEST(SafeFileName, KeepsOnlyTheLastElement) {
  // Both kinds of slash separate, and a drive prefix is cut as well. Separators at the end are
  // ignored, so "dir/sub/" gives "sub", but in "a\..\" the last element is ".." and the result is
  // empty. An empty result means that no usable name was left.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"C:\\temp\\x.zip", "x.zip"}, {"../../a.zip", "a.zip"}, {"..", ""},     {".", ""},
      {"/", ""},                    {"   ", ""},              {" b.zip ", "b.zip"}, {"dir/sub/", "sub"},
      {"D:a.txt", "a.txt"},         {"a\\..\\", ""},        {"x/..", ""},   {"backup-2026.zip", "backup-2026.zip"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(safeFileName(in), want) << in;
}

TEST_F(PathsTest, RemoveAppContentKeepsTheReservedFolders) {
  auto app = *ensureAppDir("app");
  touch(app / "index.html");
  fs::create_directories(app / "img" / "deep");
  touch(app / "img" / "deep" / "a.png");
  // The four reserved names, each with a file inside, so that a folder emptied but not removed
  // would be noticed.
  for (auto name : {"backup", "versoes", "api", ".quorvel"}) {
    fs::create_directories(app / name);
    touch(app / name / "keep.txt");
  }
  fs::create_directories(app / "Backup");  // names are exact, case included
  touch(app / "api.txt");
  fs::create_symlink("/etc", app / "link-to-etc");  // the link goes, not its target

  ASSERT_TRUE(removeAppContent(app));
  EXPECT_EQ(namesIn(app), (std::set<std::string>{".quorvel", "api", "backup", "versoes"}));
  for (auto name : {"backup", "versoes", "api", ".quorvel"}) EXPECT_TRUE(fs::exists(app / name / "keep.txt"));
  // Either file will do, as not every system has both.
  EXPECT_TRUE(fs::exists("/etc/hostname") || fs::exists("/etc/passwd"));
}

TEST_F(PathsTest, RemoveAppContentOfAMissingFolderSucceedsOtherFailuresDont) {
  // A missing folder is already in the wanted state, so clearing it succeeds; a regular file in
  // its place is an error.
  EXPECT_TRUE(removeAppContent(tmp.path() / "nothing-here"));
  touch(tmp.path() / "file");
  EXPECT_FALSE(removeAppContent(tmp.path() / "file"));
}

TEST_F(PathsTest, SnapshotContentIgnoresOnlyTheProgramsOwnFolders) {
  // This list is shorter than the one removeAppContent keeps: api survives a removal but counts as
  // content here. The entries are all made as folders, "index.html" too, so the name decides and
  // not the kind.
  struct Case {
    std::vector<std::string> entries;
    bool want;
  } const cases[] = {
      {{}, false},
      {{"backup", "versoes"}, false},
      {{"backup", "versoes", ".quorvel"}, false},
      {{"backup", "versoes", "api"}, true},
      {{"index.html"}, true},
      {{"Versoes"}, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    // The counter gives each case a fresh folder, so entries of one case cannot affect the next.
    auto dir = tmp.path() / ("case" + std::to_string(n++));
    fs::create_directories(dir);
    for (const auto& e : c.entries) fs::create_directories(dir / e);
    EXPECT_EQ(appHasContentForSnapshot(dir), c.want) << dir;
  }
  EXPECT_FALSE(appHasContentForSnapshot(tmp.path() / "missing"));
}

TEST_F(PathsTest, FileAndFolderModes) {
  NoUmask u;
  auto nested = tmp.path() / "a" / "b" / "c";
  ASSERT_TRUE(makeDirs(nested));
  for (auto p : {tmp.path() / "a", tmp.path() / "a" / "b", nested}) EXPECT_EQ(modeOf(p), 0755u) << p;
  ASSERT_TRUE(writeFile(nested / "whole.txt", "x"));
  // The umask of 0 lets the requested 0666 through whole; the other two writes show the default of
  // 0644.
  ASSERT_TRUE(writeFile(nested / "stream.bin", "x", 0666));
  ASSERT_TRUE(writeFileAtomic(nested / "atomic.json", "{}"));
  EXPECT_EQ(modeOf(nested / "whole.txt"), 0644u);
  EXPECT_EQ(modeOf(nested / "stream.bin"), 0666u);
  EXPECT_EQ(modeOf(nested / "atomic.json"), 0644u);
  touch(tmp.path() / "plain");
  EXPECT_FALSE(makeDirs(tmp.path() / "plain" / "sub"));
}

TEST_F(PathsTest, DownloadsDirFollowsTheXdgUserDirs) {
  auto home = tmp.path() / "home";
  auto config = tmp.path() / "config";
  fs::create_directories(config);
  // XDG_CONFIG_HOME points into the tree, so the settings of the user running the tests are not
  // read.
  ScopedEnv h("HOME", home.string()), c("XDG_CONFIG_HOME", config.string()), e("XDG_DOWNLOAD_DIR", std::nullopt);
  // The file is asked first, then the variable, then Downloads under HOME: the third case has both
  // and the file wins. A relative path in the file is not used, and \" inside the quotes stands
  // for a plain quote.
  struct Case {
    std::string file;  // user-dirs.dirs content; empty: no file
    std::optional<std::string> env;
    fs::path want;
  } const cases[] = {
      {"", std::nullopt, home / "Downloads"},
      {"# comment\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOWNLOAD_DIR=\"$HOME/Baixados\"\n", std::nullopt,
       home / "Baixados"},
      {"XDG_DOWNLOAD_DIR=\"" + (tmp.path() / "abs dl").string() + "\"\n", "/ignored", tmp.path() / "abs dl"},
      {"XDG_DOWNLOAD_DIR=\"$HOME/Meus \\\"Arquivos\\\"\"\n", std::nullopt, home / "Meus \"Arquivos\""},
      {"XDG_DOWNLOAD_DIR=\"relative/dl\"\n", std::nullopt, home / "Downloads"},
      {"", (tmp.path() / "from-env").string(), tmp.path() / "from-env"},
  };
  for (const auto& k : cases) {
    // Clears what the case before wrote; removing a file that is not there is no error.
    fs::remove(config / "user-dirs.dirs");
    if (!k.file.empty()) {
      ASSERT_TRUE(writeFile(config / "user-dirs.dirs", k.file));
    }
    ScopedEnv env("XDG_DOWNLOAD_DIR", k.env);
    EXPECT_EQ(downloadsDir(), k.want) << k.file;
    // Nothing in the test creates these folders, so this shows that downloadsDir does.
    EXPECT_TRUE(fs::is_directory(k.want)) << k.want;
  }
}

}  // namespace
}  // namespace quorvel
