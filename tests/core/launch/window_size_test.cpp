/*
 * Pins down the rules that turn saved settings, screen data and folders into a window's size,
 * title and icon. A launch mode picks a size profile; saved texts become numbers through its
 * defaults and minimums, and the result is then fitted to the chosen screen. Titles and icons are
 * lists of fallbacks, so their tests take away or add one source at a time and check which comes
 * next. The icon tests work on real files in a temporary folder.
 */
#include "core/launch/window_size.h"

#include <gtest/gtest.h>


#include <map>

#include "base/file_io.h"
#include "base/paths.h"
#include "tests/support/temp_dir.h"
#include "core/launch/distribution_runtime.h"

namespace quorvel {
namespace {

// A pair gives gtest both the comparison and a readable print of the two numbers.
std::pair<int, int> wh(WindowSize s) { return {s.width, s.height}; }
using WH = std::pair<int, int>;

TEST(WindowSizeProfile, ByMode) {
  // Addresses are compared, so the function must hand back the shared constant itself, not an
  // equal copy.
  for (auto mode : {LaunchMode::App, LaunchMode::Distributed}) EXPECT_EQ(&windowSizeProfileForMode(mode), &kAppWindowProfile) << mode;
  for (auto mode : {LaunchMode::Manage, LaunchMode::AI, LaunchMode::InternalBrowser, LaunchMode::RemoteApp})
    EXPECT_EQ(&windowSizeProfileForMode(mode), &kMainWindowProfile) << mode;
  EXPECT_EQ(kAppWindowProfile.minWidth, 200);
  EXPECT_EQ(kAppWindowProfile.minHeight, 100);
  EXPECT_EQ(kMainWindowProfile.minWidth, 880);
  EXPECT_EQ(kMainWindowProfile.minHeight, 560);
}

TEST(NormalizedMainWindowDimension, DefaultsAndMinimum) {
  // Text that is no whole number above zero, or one too large for an int, gives the default 1140.
  // A valid number is only raised to the minimum: "500" becomes 880, while " 1600 " loses its
  // spaces and stays 1600.
  const std::pair<std::string_view, int> cases[] = {
      {"", 1140},   {"abc", 1140}, {"0", 1140},     {"-5", 1140},  {"12px", 1140}, {"1.5", 1140},
      {"500", 880}, {"880", 880},  {" 1600 ", 1600}, {"1600", 1600}, {"99999999999", 1140},
  };
  for (auto [in, want] : cases) EXPECT_EQ(normalizedMainWindowDimension(in, 1140, 880), want) << in;
}

TEST(NormalizeWindowSizeForScreen, FitsOnlyScreensAboveTheMinimum) {
  // Width and height are settled apart. With 1600x900 on 800x600 the width stays 1600, since 800
  // is under the minimum of 880, but the height drops to 600, which is above 560. A screen of 0x0
  // sets no limit, and saved values not above zero give the defaults.
  struct Case {
    WindowSize saved, screen, want;
  } cases[] = {
      {{1600, 900}, {1366, 768}, {1366, 768}},
      {{1600, 900}, {800, 600}, {1600, 600}},  // 800 is below the minimum width
      {{1000, 700}, {1920, 1080}, {1000, 700}},
      {{0, -1}, {0, 0}, {1140, 660}},
      {{500, 300}, {1920, 1080}, {880, 560}},
  };
  for (const auto& c : cases) {
    auto got = normalizeWindowSizeForScreen(c.saved, c.screen, kMainWindowProfile);
    EXPECT_EQ(wh(got), wh(c.want)) << c.saved.width << "x" << c.saved.height << " on " << c.screen.width;
  }
  // The same rule with the app profile: 300x150 lies above its minimum of 200x100, so both sides
  // shrink.
  EXPECT_EQ(wh(normalizeWindowSizeForScreen({1600, 900}, {300, 150}, kAppWindowProfile)), WH(300, 150));
}

TEST(SavedWindowSizeFrom, ReadsItemsAndFallsBack) {
  std::map<std::string, std::string, std::less<>> rows{{"main_width", "1600"}, {"main_height", "x"},
                                                       {"app_width", "150"}};
  ConfigReader reader = [&](std::string_view category, std::string_view item) -> Result<std::string> {
    EXPECT_EQ(category, "window");
    // A failed read must not reach the caller as an error: the app height falls back to 660, just
    // as the unreadable "x" does for the main window.
    if (item == "app_height") return fail("disk I/O error");
    auto it = rows.find(item);
    return it == rows.end() ? std::string() : it->second;
  };
  EXPECT_EQ(wh(savedWindowSizeFrom(reader, kMainWindowProfile)), WH(1600, 660));
  EXPECT_EQ(wh(savedWindowSizeFrom(reader, kAppWindowProfile)), WH(200, 660));
}

TEST(CurrentScreenSize, PicksCurrentThenPrimaryThenFirst) {
  EXPECT_EQ(wh(currentScreenSize({})), WH(0, 0));
  auto screen = [](bool current, bool primary, int w, int h, int lw, int lh) {
    ScreenInfo s;
    s.isCurrent = current;
    s.isPrimary = primary;
    s.width = w;
    s.height = h;
    s.logicalWidth = lw;
    s.logicalHeight = lh;
    return s;
  };
  // The current screen has a logical width of 0, so its physical size counts. The primary one has
  // both logical values, so 1280x720 wins over 1920x1080.
  std::vector<ScreenInfo> screens{screen(false, false, 800, 600, 0, 0), screen(false, true, 1920, 1080, 1280, 720),
                                  screen(true, false, 2560, 1440, 0, 1440)};
  EXPECT_EQ(wh(currentScreenSize(screens)), WH(2560, 1440));  // logical size incomplete
  screens[2].isCurrent = false;
  EXPECT_EQ(wh(currentScreenSize(screens)), WH(1280, 720));
  screens[1].isPrimary = false;
  EXPECT_EQ(wh(currentScreenSize(screens)), WH(800, 600));
}

TEST(WindowTitle, ByModeAndDistribution) {
  EXPECT_EQ(windowTitleFor(LaunchMode::Manage, nullptr), "Quorvel - v1.0.135");
  EXPECT_EQ(windowTitleFor(LaunchMode::App, nullptr), "Quorvel - v1.0.135");
  EXPECT_EQ(windowTitleFor(LaunchMode::InternalBrowser, nullptr), "Quorvel - v1.0.135 - Navegador Interno");
  DistributionRuntime dist;
  dist.manifest.name = "  Estoque  ";
  EXPECT_EQ(windowTitleFor(LaunchMode::Distributed, &dist), "Estoque");
  dist.manifest.name = "  ";
  EXPECT_EQ(windowTitleFor(LaunchMode::Distributed, &dist), "Quorvel - v1.0.135");
}

TEST(MainRuntimeIcon, CandidatesInOrderAndFirstExisting) {
  auto got = mainRuntimeIconCandidates("/opt/q/bin");
  // The order is part of the contract, since the first existing file wins. For "/" the first and
  // last entries both become "/images/logo.ico", which leaves three.
  std::vector<std::filesystem::path> want{"/opt/q/bin/images/logo.ico", "/opt/q/bin/build/windows/icon.ico",
                                          "/opt/q/windows/icon.ico", "/opt/images/logo.ico"};
  EXPECT_EQ(got, want);
  // From a root folder ".." stays at the root, so two candidates collapse.
  EXPECT_EQ(mainRuntimeIconCandidates("/").size(), 3u);

  TempDir tmp;
  auto bin = tmp.path() / "a" / "b";
  std::filesystem::create_directories(bin / "images" / "logo.ico");  // a folder does not count
  EXPECT_EQ(resolveMainRuntimeIconPathFromDir(bin), std::filesystem::path());
  std::filesystem::create_directories(tmp.path() / "a" / "windows");
  ASSERT_TRUE(writeFile(tmp.path() / "a" / "windows" / "icon.ico", "ico"));
  EXPECT_EQ(resolveMainRuntimeIconPathFromDir(bin), tmp.path() / "a" / "windows" / "icon.ico");
}

TEST(WindowIcon, TheAppsLogoThenAFileBesideTheProgramThenItsOwn) {
  TempDir tmp;
  ScopedEnv appdata("APPDATA", tmp.path().string());
  auto own = embeddedProgramIcon();
  ASSERT_TRUE(own.has_value());
  // A PNG file starts with one non-text byte before these three letters.
  EXPECT_EQ(own->substr(1, 3), "PNG");
  const auto bin = tmp.path() / "bin";
  EXPECT_EQ(windowIconImages(LaunchMode::Manage, "", bin), std::vector<std::string>{std::string(*own)});

  for (auto dir : {appDir("loja"), appDir("vazio"), bin / "images"}) std::filesystem::create_directories(dir);
  ASSERT_TRUE(writeFile(appDir("loja") / "logo.png", "logo da loja"));
  ASSERT_TRUE(writeFile(bin / "images" / "logo.ico", "ico ao lado"));
  // The list runs from most to least preferred, and the embedded icon closes it as the last
  // resort.
  EXPECT_EQ(windowIconImages(LaunchMode::App, "loja", bin), (std::vector<std::string>{"logo da loja", "ico ao lado", std::string(*own)}));
  // only an app window shows the app's logo; an empty file counts as none
  EXPECT_EQ(windowIconImages(LaunchMode::Manage, "loja", bin), (std::vector<std::string>{"ico ao lado", std::string(*own)}));
  ASSERT_TRUE(writeFile(appDir("vazio") / "logo.png", ""));
  EXPECT_EQ(windowIconImages(LaunchMode::App, "vazio", bin).front(), "ico ao lado");
}

}  // namespace
}  // namespace quorvel
