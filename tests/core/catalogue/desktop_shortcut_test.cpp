/*
 * Checks desktop shortcuts at three levels: cleaning an app's name into a file name, rendering the
 * entry text, and the full CreateDesktopShortcut call. The full call runs on a real Database and
 * app folders under a temporary APPDATA, while a recording object stands in for the user's desktop
 * and keeps the text for the tests to search. An app has to be added before files are written into
 * its folder, and its entry file must exist before a local app gets a shortcut.
 */
#include "core/catalogue/desktop_shortcut.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "base/file_io.h"
#include "base/paths.h"
#include "core/launch/window_size.h"
#include "tests/support/temp_dir.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;

// Keeps launchers in a map instead of writing them to disk, and reports success for both calls.
// The path is the key, so a second launcher of the same name replaces the first, and the text is
// copied because a string_view does not own its characters.
class RecordingShortcuts : public DesktopShortcuts {
 public:
  fs::path desktop = "/home/u/Área de trabalho";
  std::map<fs::path, std::string> written;
  Result<fs::path> desktopDir() override { return desktop; }
  Status installLauncher(const fs::path& file, std::string_view text) override {
    written[file] = std::string(text);
    return ok();
  }
};

// Slashes, backslashes and colons become dashes, while the other forbidden characters vanish: A/B:
// C? turns into A-B- C. Outer blanks are trimmed, a name with nothing left falls back to Quorvel,
// and accented letters stay.
TEST(SanitizeShortcutName, DropsWhatNoFileNameShouldHold) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"A/B: C?", "A-B- C"},
      {"   ", "Quorvel"},
      {" Vendas\\Loja ", "Vendas-Loja"},
      {"a*b\"c<d>e|f", "abcdef"},
      {"Ação Rápida", "Ação Rápida"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(sanitizeShortcutName(in), want) << in;
}

TEST(DesktopEntryText, EscapesEveryValue) {
  // The line break in the name tries to start an Exec key of its own; escaped, it stays inside the
  // Name value.
  DesktopEntry entry{.name = " Loja\nExec=rm -rf ~",
                     .executable = "/opt/my apps/quor\"vel$x`y`\\z%u",
                     .args = {"--open-app", "loja"},
                     .workdir = "/opt/my apps",
                     .icon = "/data/apps/loja/logo.png"};
  // Exec is escaped twice. A quote, dollar, backtick or backslash first gets a backslash as part
  // of a quoted argument, then each backslash is doubled as in other string values, so the one
  // before z ends as four. The percent sign is doubled to keep %u from being read as a field code.
  EXPECT_EQ(desktopEntryText(entry),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Version=1.0\n"
            "Name=\\sLoja\\nExec=rm -rf ~\n"
            "Exec=\"/opt/my apps/quor\\\\\"vel\\\\$x\\\\`y\\\\`\\\\\\\\z%%u\" \"--open-app\" \"loja\"\n"
            "Path=/opt/my apps\n"
            "Icon=/data/apps/loja/logo.png\n"
            "Terminal=false\n");
  entry.icon.clear();
  entry.args.clear();
  auto text = desktopEntryText(entry);
  EXPECT_EQ(text.find("Icon="), std::string::npos);
  EXPECT_NE(text.find("%%u\"\nPath="), std::string::npos);
}

class DesktopShortcut : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(db_.init()); }
  void addApp(const std::string& id, const std::string& name) {
    ASSERT_TRUE(db_.createApp({.id = id, .name = name, .description = "", .created_at = "2026-01-01 00:00:00",
                               .updated_at = "2026-01-01 00:00:00"}));
    ASSERT_TRUE(ensureAppDir(id));
  }
  Status create(std::string_view id, const DistributionRuntime* runtime = nullptr) {
    return CreateDesktopShortcut(db_, runtime, shortcuts_, exe_, id);
  }

  TempDir root_;
  ScopedEnv appdata_{"APPDATA", root_.path().string()};
  // Declared after appdata_, so the store is built with the temporary APPDATA already in place.
  Database db_;
  RecordingShortcuts shortcuts_;
  std::function<Result<fs::path>()> exe_ = [this] { return Result<fs::path>(root_.path() / "bin" / "quorvel"); };
};

TEST_F(DesktopShortcut, StartsTheExecutableIntoTheApp) {
  addApp("loja", "A/B: C?");
  EXPECT_EQ(create("loja").error().text(), "este app ainda não tem index.html ou index.php");
  EXPECT_EQ(create("ninguem").error().text(), kNoRowsText);
  ASSERT_TRUE(writeFile(appDir("loja") / "index.html", "<p>"));
  ASSERT_TRUE(writeFile(appDir("loja") / "logo.png", "PNG"));
  // The id is given as Loja, yet the launcher must carry the stored form, loja.
  ASSERT_TRUE(create("Loja"));
  const auto file = shortcuts_.desktop / "A-B- C.desktop";
  ASSERT_EQ(shortcuts_.written.count(file), 1u);
  const auto& text = shortcuts_.written[file];
  const auto bin = root_.path() / "bin";
  EXPECT_NE(text.find("Name=A-B- C\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Exec=\"" + (bin / "quorvel").string() + "\" \"--open-app\" \"loja\"\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("Path=" + bin.string() + "\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Icon=" + (appDir("loja") / "logo.png").string() + "\n"), std::string::npos) << text;
}

TEST_F(DesktopShortcut, RemoteAppsAndDistributions) {
  // A name of blanks falls back to Quorvel, hence the file looked up below.
  addApp("painel", "  ");
  ASSERT_TRUE(db_.setConfig("remote_app.painel", "url", "example.com"));
  ASSERT_TRUE(create("painel"));  // no entry file needed
  const auto& remote = shortcuts_.written[shortcuts_.desktop / "Quorvel.desktop"];
  EXPECT_NE(remote.find("\" \"--open-app\" \"painel\"\n"), std::string::npos) << remote;

  // A scheme with no host is refused, while example.com without a scheme passed above.
  ASSERT_TRUE(db_.setConfig("remote_app.painel", "url", "https://"));
  EXPECT_EQ(create("painel").error().text(), "url inválida");

  addApp("loja", "Loja");
  ASSERT_TRUE(writeFile(appDir("loja") / "index.php", "<?php"));
  ASSERT_TRUE(writeFile(appDir("loja") / "logo.ico", "ICO"));
  DistributionRuntime runtime;
  // The app that the distribution is built for needs no --open-app, so the expected Exec line ends
  // right after the executable.
  runtime.manifest.app_id = "loja";
  ASSERT_TRUE(create("loja", &runtime));
  const auto& dist = shortcuts_.written[shortcuts_.desktop / "Loja.desktop"];
  EXPECT_NE(dist.find("Exec=\"" + (root_.path() / "bin" / "quorvel").string() + "\"\n"), std::string::npos) << dist;
  EXPECT_NE(dist.find("Icon=" + (appDir("loja") / "logo.ico").string() + "\n"), std::string::npos) << dist;

  exe_ = [] { return Result<fs::path>(fail("readlink: denied")); };
  EXPECT_EQ(create("loja").error().text(), "readlink: denied");
}

TEST_F(DesktopShortcut, WithoutALogoTheProgramsOwnIconAndLongNamesFit) {
  std::string name;  // 200 characters, the name's bound, and 220 bytes: past the file name's
  for (int i = 0; i < 20; ++i) name += "Relatório ";
  addApp("loja", name);
  ASSERT_TRUE(writeFile(appDir("loja") / "index.html", "<p>"));
  ASSERT_TRUE(create("loja"));
  ASSERT_EQ(shortcuts_.written.size(), 1u);
  const auto& [file, text] = *shortcuts_.written.begin();
  const auto stem = file.stem().string();
  EXPECT_LE(stem.size(), kMaxShortcutNameBytes);
  EXPECT_TRUE(name.starts_with(stem)) << stem;  // cut between characters, trailing blank dropped
  EXPECT_NE(stem.back(), ' ');
  // With no logo in the app's folder, the embedded icon is written to the product's sys folder and
  // the launcher points there.
  const auto icon = productSysDir() / "quorvel.png";
  EXPECT_NE(text.find("Icon=" + icon.string() + "\n"), std::string::npos) << text;
  auto bytes = readFile(icon);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, std::string(*embeddedProgramIcon()));
  // a stale copy is put right
  ASSERT_TRUE(writeFile(icon, "antigo"));
  EXPECT_EQ(programIconFile(), icon);
  EXPECT_EQ(*readFile(icon), std::string(*embeddedProgramIcon()));
}

TEST(ShortcutName, CutsAtACharactersEdge) {
  const std::string accents(150, 'a');
  const auto cut = sanitizeShortcutName(accents + std::string(60, 'x') + "ção");
  EXPECT_EQ(cut.size(), kMaxShortcutNameBytes);
  std::string wide;
  for (int i = 0; i < 120; ++i) wide += "ã";  // two bytes each
  // 241 bytes go in: one for the a and two for each ã. Whole characters give odd sizes here, so at
  // the even limit the next ã does not fit, and one byte stays unused rather than half a letter
  // being kept.
  EXPECT_EQ(sanitizeShortcutName("a" + wide).size(), kMaxShortcutNameBytes - 1);
}

}  // namespace
}  // namespace quorvel
