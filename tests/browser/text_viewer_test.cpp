// Opening a rendered document with the desktop's text program, found through
// xdg-mime and the XDG application folders.
#include "browser/text_viewer.h"

#include <gtest/gtest.h>

#include "base/file_io.h"
#include "tests/support/fakes.h"
#include "tests/support/temp_dir.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;

// The members stand for the user's own data folder and one system folder; nothing outside the
// temporary folders is searched for entries.
class TextViewerTest : public ::testing::Test {
 protected:
  // The entry goes only into the system folder, so a lookup ends there unless a test adds a copy
  // under home_.
  void SetUp() override {
    fs::create_directories(home_.path() / "applications");
    fs::create_directories(system_.path() / "applications");
    ASSERT_TRUE(writeFile(system_.path() / "applications" / "editor.desktop", "[Desktop Entry]\n"));
  }
  // Sets what the fake process prints and exits with. The lambda holds copies because it runs
  // after this call has returned.
  void answer(std::string out, int exitCode = 0) {
    launcher_.onRun([out, exitCode](const ProcessRun&) -> Result<ProcessOutcome> {
      ProcessOutcome o;
      o.exitCode = exitCode;
      o.out = out;
      return o;
    });
  }

  // These come before the two ScopedEnv members, whose initialisers read their paths; members are
  // built in declaration order.
  TempDir home_, system_;
  ScopedEnv dataHome_{"XDG_DATA_HOME", home_.path().string()};
  // The first folder does not exist, so the search has to step over it to reach system_.
  ScopedEnv dataDirs_{"XDG_DATA_DIRS", "/nao/existe:" + system_.path().string()};
  FakeProcessLauncher launcher_;
};

TEST_F(TextViewerTest, StartsTheTextProgramsEntryOnTheFile) {
  answer("editor.desktop\n");
  ASSERT_TRUE(openInTextViewer(launcher_, "/d/quorvel-2026-01-05/page_rendered.html"));
  ASSERT_EQ(launcher_.runs().size(), 1u);
  EXPECT_EQ(launcher_.runs()[0].exe, "xdg-mime");
  EXPECT_EQ(launcher_.runs()[0].args, (std::vector<std::string>{"query", "default", "text/plain"}));
  ASSERT_EQ(launcher_.starts().size(), 1u);
  EXPECT_EQ(launcher_.starts()[0].exe, "gio");
  EXPECT_EQ(launcher_.starts()[0].args,
            (std::vector<std::string>{"launch", (system_.path() / "applications" / "editor.desktop").string(),
                                      "/d/quorvel-2026-01-05/page_rendered.html"}));
}

TEST_F(TextViewerTest, TheUsersOwnEntryComesFirst) {
  ASSERT_TRUE(writeFile(home_.path() / "applications" / "editor.desktop", "[Desktop Entry]\n"));
  EXPECT_EQ(findDesktopEntry("editor.desktop"), home_.path() / "applications" / "editor.desktop");
}

TEST_F(TextViewerTest, NoUsableAnswerStartsNothing) {
  // The path row would resolve to the real entry from the applications folder, so its form alone
  // must rule it out. The last row names a good entry but exits with 1.
  const std::pair<std::string, int> answers[] = {
      {"", 0},
      {"desconhecido.desktop\n", 0},
      {"-x.desktop\n", 0},
      {"../applications/editor.desktop\n", 0},
      {"editor\n", 0},
      {"editor.desktop\n", 1},
  };
  for (const auto& [out, code] : answers) {
    answer(out, code);
    EXPECT_FALSE(openInTextViewer(launcher_, "/d/f.html")) << out;
  }
  // launcher_ is shared by the six rows, so this covers them together.
  EXPECT_TRUE(launcher_.starts().empty());
}

}  // namespace
}  // namespace quorvel
