/*
 * Checks which programs the desktop opener launches and with which arguments, using a fake
 * launcher that records them. URLs and folders go to xdg-open as a start that is not waited on for
 * an outcome, while revealing a file uses runs whose outcome picks the next step: gdbus, then
 * dbus-send, then opening the containing folder.
 */
#include "platform/linux_desktop_opener.h"

#include <gtest/gtest.h>

#include "tests/support/fakes.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

ProcessOutcome exited(int code) {
  ProcessOutcome o;
  o.exitCode = code;
  return o;
}

// Outer spaces are trimmed, but the inner space and the shell characters must arrive untouched in
// a single argument, since no shell takes part.
TEST(LinuxDesktopOpener, OpenUrlHandsTheAddressToXdgOpenAsOneArgument) {
  FakeProcessLauncher launcher;
  LinuxDesktopOpener opener(launcher);
  ASSERT_TRUE(opener.openUrl("  https://x.example/a b?c=1&d=$(id);x  "));
  auto starts = launcher.starts();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].exe, "xdg-open");
  EXPECT_EQ(starts[0].args, Strings{"https://x.example/a b?c=1&d=$(id);x"});
}

// A leading dash would be taken as an option of xdg-open, so such text is refused before anything
// starts.
TEST(LinuxDesktopOpener, OpenUrlRefusesWhatXdgOpenWouldMisread) {
  FakeProcessLauncher launcher;
  LinuxDesktopOpener opener(launcher);
  EXPECT_FALSE(opener.openUrl("   "));
  EXPECT_FALSE(opener.openUrl("--help"));
  EXPECT_TRUE(launcher.starts().empty());
}

TEST(LinuxDesktopOpener, OpenUrlReportsAFailedStart) {
  FakeProcessLauncher launcher;
  launcher.onStart([](const auto&) -> Status { return fail("programa não encontrado: xdg-open"); });
  LinuxDesktopOpener opener(launcher);
  auto s = opener.openUrl("https://x.example");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "programa não encontrado: xdg-open");
}

// Made absolute, a relative name that begins with a dash can no longer pass for an option. The dot
// parts are resolved too: sub/.. cancels out and leaves -rel/file.txt under the current folder.
TEST(LinuxDesktopOpener, OpenPathUsesTheCleanAbsolutePath) {
  FakeProcessLauncher launcher;
  LinuxDesktopOpener opener(launcher);
  ASSERT_TRUE(opener.openPath("-rel/./sub/../file.txt"));
  auto starts = launcher.starts();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].args, Strings{(fs::current_path() / "-rel/file.txt").string()});
}

// Encoding works on UTF-8 bytes, so ç becomes %C3%A7. The quote and the comma matter to revealing:
// gdbus gets the URI inside single quotes, and dbus-send splits an array argument at commas.
TEST(LinuxDesktopOpener, FileURIEncodesEverythingButThePlainCharacters) {
  EXPECT_EQ(fileURI("/tmp/a b/it's,1.txt"), "file:///tmp/a%20b/it%27s%2C1.txt");
  EXPECT_EQ(fileURI("/d/ção~x_y-z.html"), "file:///d/%C3%A7%C3%A3o~x_y-z.html");
}

TEST(LinuxDesktopOpener, RevealAsksTheFileManagerOverGdbus) {
  FakeProcessLauncher launcher;
  LinuxDesktopOpener opener(launcher);
  ASSERT_TRUE(opener.revealFile("/data/apps/x/./index.html"));
  auto runs = launcher.runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].exe, "gdbus");
  EXPECT_EQ(runs[0].args, (Strings{"call", "--session", "--dest", "org.freedesktop.FileManager1", "--object-path",
                                   "/org/freedesktop/FileManager1", "--method",
                                   "org.freedesktop.FileManager1.ShowItems", "['file:///data/apps/x/index.html']",
                                   "''"}));
  EXPECT_GT(runs[0].deadline.count(), 0);
  EXPECT_TRUE(launcher.starts().empty());
}

// Only a tool that cannot be launched leads to the next one. If gdbus runs and exits with 1,
// dbus-send is skipped and the folder is opened at once. Revealing still succeeds in all three
// cases.
TEST(LinuxDesktopOpener, RevealFallsBackToDbusSendThenToTheFolder) {
  struct Case {
    const char* name;
    std::function<Result<ProcessOutcome>(const ProcessRun&)> answer;
    Strings toolsTried;
    bool folderOpened;
  };
  // Fails the launch itself, which is different from a tool that ran and returned a nonzero code.
  auto missing = [](const ProcessRun& r) -> Result<ProcessOutcome> {
    return fail("programa não encontrado: " + r.exe.string());
  };
  const Case cases[] = {
      {"no gdbus, dbus-send works",
       [&](const ProcessRun& r) -> Result<ProcessOutcome> { return r.exe == "gdbus" ? missing(r) : exited(0); },
       {"gdbus", "dbus-send"}, false},
      {"no file manager service", [](const ProcessRun&) -> Result<ProcessOutcome> { return exited(1); },
       {"gdbus"}, true},
      {"no D-Bus tools at all", missing, {"gdbus", "dbus-send"}, true},
  };
  for (const auto& c : cases) {
    // A new launcher for each case keeps the recorded runs and starts from adding up.
    FakeProcessLauncher launcher;
    launcher.onRun(c.answer);
    LinuxDesktopOpener opener(launcher);
    ASSERT_TRUE(opener.revealFile("/data/apps/x/index.html")) << c.name;
    Strings tried;
    for (const auto& r : launcher.runs()) tried.push_back(r.exe.string());
    EXPECT_EQ(tried, c.toolsTried) << c.name;
    auto starts = launcher.starts();
    if (c.folderOpened) {
      ASSERT_EQ(starts.size(), 1u) << c.name;
      EXPECT_EQ(starts[0].exe, "xdg-open");
      EXPECT_EQ(starts[0].args, Strings{"/data/apps/x"}) << c.name;
    } else {
      EXPECT_TRUE(starts.empty()) << c.name;
    }
  }
  // dbus-send gets the URI as an array of one string.
  FakeProcessLauncher launcher;
  // The first case's answer makes gdbus unavailable, so the second recorded run, at index 1, is
  // the dbus-send call.
  launcher.onRun(cases[0].answer);
  LinuxDesktopOpener opener(launcher);
  ASSERT_TRUE(opener.revealFile("/a,b/c"));
  EXPECT_EQ(launcher.runs().at(1).args,
            (Strings{"--session", "--print-reply", "--dest=org.freedesktop.FileManager1",
                     "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1.ShowItems",
                     "array:string:file:///a%2Cb/c", "string:"}));
}

}  // namespace
}  // namespace quorvel
