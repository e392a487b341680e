/*
 * Checks how the desktop folder is found and how a launcher file is put into it. The first test
 * hands text straight to the parser; the second runs the class against a temporary HOME and a fake
 * process launcher, so the gio call can be inspected without running it. The steps of the second
 * build on each other: the folder is looked up before and after user-dirs.dirs exists, and the
 * launcher goes into the one found last.
 */
#include "platform/linux_desktop_shortcuts.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/file_io.h"
#include "base/paths.h"
#include "tests/support/fakes.h"
#include "tests/support/temp_dir.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;

TEST(DesktopDirFromUserDirs, ReadsTheDesktopLine) {
  const fs::path home = "/home/u";
  EXPECT_EQ(desktopDirFromUserDirs("# c\nXDG_DOWNLOAD_DIR=\"$HOME/D\"\nXDG_DESKTOP_DIR=\"$HOME/Área de trabalho\"\n", home),
            fs::path("/home/u/Área de trabalho"));
  EXPECT_EQ(desktopDirFromUserDirs("XDG_DESKTOP_DIR=\"/srv/mesa\"", home), fs::path("/srv/mesa"));
  EXPECT_EQ(desktopDirFromUserDirs("XDG_DESKTOP_DIR=\"$HOME\"", home), home);
  // A relative value counts as no answer, just like empty text.
  EXPECT_EQ(desktopDirFromUserDirs("XDG_DESKTOP_DIR=\"rel\"", home), std::nullopt);
  EXPECT_EQ(desktopDirFromUserDirs("", home), std::nullopt);
}

TEST(LinuxDesktopShortcuts, WritesAnExecutableTrustedLauncher) {
  TempDir home;
  ScopedEnv h("HOME", home.path().string());
  // Unset so that the lookup falls back to HOME/.config, where the file is written below.
  ScopedEnv c("XDG_CONFIG_HOME", std::nullopt);
  FakeProcessLauncher launcher;
  LinuxDesktopShortcuts shortcuts(launcher);

  auto desktop = shortcuts.desktopDir();
  ASSERT_TRUE(desktop);
  EXPECT_EQ(*desktop, home.path() / "Desktop");
  EXPECT_TRUE(fs::is_directory(*desktop));

  ASSERT_TRUE(makeDirs(home.path() / ".config"));
  ASSERT_TRUE(writeFile(home.path() / ".config" / "user-dirs.dirs", "XDG_DESKTOP_DIR=\"$HOME/Mesa\"\n"));
  desktop = shortcuts.desktopDir();
  ASSERT_TRUE(desktop);
  EXPECT_EQ(*desktop, home.path() / "Mesa");

  const auto file = *desktop / "Loja.desktop";
  // Starts at 0600 so that the 0755 seen later proves that overwriting also changes the mode.
  ASSERT_TRUE(writeFile(file, "velho", 0600));
  // A missing gio is no failure: not every desktop keeps trust metadata.
  launcher.onRun([](const ProcessRun&) { return Result<ProcessOutcome>(fail("exec: \"gio\": not found")); });
  ASSERT_TRUE(shortcuts.installLauncher(file, "[Desktop Entry]\n"));
  EXPECT_EQ(*readFile(file), "[Desktop Entry]\n");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  auto runs = launcher.runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].exe, "gio");
  EXPECT_EQ(runs[0].args, (std::vector<std::string>{"set", "-t", "string", file.string(), "metadata::trusted", "true"}));

  EXPECT_FALSE(shortcuts.installLauncher(home.path() / "nada" / "x.desktop", "x"));
}

}  // namespace
}  // namespace quorvel
