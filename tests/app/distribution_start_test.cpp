// A process started from a distribution executable: its app unpacked into its
// own data root, written into that root's catalogue, served on the manifest's
// port and shown with its icon, the management operations refused.
#include <gtest/gtest.h>

#include "app/app.h"
#include "app/modules.h"
#include "base/file_io.h"
#include "base/paths.h"
#include "browser/launch_state.h"
#include "core/launch/launch_args.h"
#include "distribution/embedded_distribution.h"
#include "tests/distribution/payload_fixture.h"
#include "tests/support/fake_window_shell.h"
#include "tests/support/http_test_client.h"
#include "tests/support/temp_dir.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using namespace testing_payload;

TEST(DistributionStart, TheEmbeddedAppRunsInItsOwnDataRoot) {
  TempDir bin;
  TempDir data;
  // The expected root is built from this directory, so the unpacked app lands under the temporary
  // folder instead of the user's real profile.
  ScopedEnv appdata{"APPDATA", data.path().string()};
  const int port = test::freeLoopbackPort();
  DistributionManifest manifest;
  // The capital letter is deliberate: the id is expected back as "demo" in the launch state, the
  // URL, the catalogue and the folder name.
  manifest.app_id = "Demo";
  manifest.name = "Loja Demo";
  manifest.local_server_port = port;
  manifest.skills = {"smtp_email"};
  const auto exe = bin.path() / "loja-demo";
  // The header literal is split because a hex escape takes every hex digit that follows it: in
  // "\x7fELF" the E would be read as part of the escape.
  ASSERT_TRUE(writeFile(exe,
                        distributionBytes("\x7f" "ELF", zipBytes(bin.path(), {{"manifest.json", distributionManifestJson(manifest)},
                                                                        {"app/index.html", "<p>loja</p>"},
                                                                        {"app/logo.ico", "ICO-BYTES"}})),
                        0755));
  const fs::path root = data.path() / "quorvel" / "distributed" / "demo-sem-licenca";

  // The second pass meets a root that is already unpacked and catalogued, and must give the same
  // results, with no startup error from the existing rows.
  for (int start = 1; start <= 2; ++start) {
    // The arguments ask for another app, "outro", yet the checks below expect "demo": the embedded
    // distribution wins over the command line.
    auto app = App::NewApp(std::vector<std::string>{"--open-app", "outro"},
                           {.loadDistribution = [&] { return loadEmbeddedDistribution(exe); },
                            .modules = {},
                            .hiddenViews = {}});
    ASSERT_NE(app->distribution(), nullptr) << start;
    // The data root has already moved when NewApp returns, before startup is called.
    EXPECT_EQ(productRootDir(), root);
    FakeWindowShell shell;
    app->startup(&shell);
    auto state = app->Bootstrap();
    const std::pair<std::string, std::string> seen[] = {
        {state.launch_mode, "distributed"},
        {state.launch_app_id, "demo"},
        {state.launch_app_name, "Loja Demo"},
        {state.startup_error, ""},
        {state.launch_url, "http://127.0.0.1:" + std::to_string(port) + "/apps/demo/"},
        {state.data_root, root.string()},
    };
    for (const auto& [got, want] : seen) EXPECT_EQ(got, want) << start;
    EXPECT_EQ(app->db().getApp("demo")->name, "Loja Demo");
    EXPECT_EQ(*app->db().getConfig("system", "app_id"), "demo");
    EXPECT_EQ(*app->db().listAppSkills("demo"), std::vector<std::string>{"smtp_email"});
    // A real request on the manifest's port shows that the archive entry app/index.html is served
    // without its app/ prefix, directly under /apps/demo/.
    EXPECT_EQ(test::rawGet(port, "/apps/demo/").body, "<p>loja</p>");

    auto list = app->callOperation("ListApps", Json::array());
    // The refusal comes back as an error result, so the text is read only once the result is known
    // to hold no value.
    ASSERT_FALSE(list);
    EXPECT_EQ(list.error().text(),
              "esta distribuição abre apenas o app incorporado (Loja Demo) e não permite acesso às funções normais de "
              "gestão do Quorvel");

    app->domReady();
    // The shell is new in each pass, so exactly one icon is expected per start, holding the bytes
    // of app/logo.ico.
    EXPECT_EQ(shell.icons, std::vector<std::string>{"ICO-BYTES"});
    // The next pass serves on the same port, so this instance has to stop first.
    app->shutdown();
    // What the end user keeps between starts.
    ASSERT_TRUE(makeDirs(root / "apps" / "demo" / "backup"));
    ASSERT_TRUE(writeFile(root / "apps" / "demo" / "backup" / "b.zip", "kept"));
  }
  EXPECT_EQ(*readFile(root / "apps" / "demo" / "backup" / "b.zip"), "kept");
  // The data root is process-wide state that outlives the App, so it is reset before other tests
  // run.
  setDataRootOverride({});
}

// The app's internal_browser skill starts the browser window from the same
// executable: that process runs on the distribution's data root, where the
// app's window looks for its launch state, and leaves the served app folder
// alone. Any other mode of the command line still opens the app.
TEST(DistributionStart, ItsBrowserWindowRunsOnItsDataRootAndLeavesTheAppFolderAlone) {
  TempDir bin;
  TempDir data;
  ScopedEnv appdata{"APPDATA", data.path().string()};
  DistributionManifest manifest;
  manifest.app_id = "demo";
  manifest.name = "Loja Demo";
  manifest.local_server_port = test::freeLoopbackPort();
  manifest.skills = {"internal_browser"};
  const auto exe = bin.path() / "loja-demo";
  ASSERT_TRUE(writeFile(exe,
                        distributionBytes("\x7f" "ELF", zipBytes(bin.path(), {{"manifest.json", distributionManifestJson(manifest)},
                                                                        {"app/index.html", "<p>loja</p>"}})),
                        0755));
  const fs::path root = data.path() / "quorvel" / "distributed" / "demo-sem-licenca";
  const fs::path served = root / "apps" / "demo" / "index.html";
  const std::string page = encodeLaunchValue("http://127.0.0.1:9/p");

  // The index field is what the served page must contain after NewApp: "em uso" means the folder
  // was left alone, "loja" means the payload was unpacked over it.
  struct Case {
    std::vector<std::string> args;
    std::string mode, url, index;
  };
  // The page address is accepted as a separate argument, joined with "=", or missing, which leaves
  // the url empty. The last three cases fall back to the distributed mode and drop the address.
  const Case cases[] = {
      {{"--open-internal-browser", page}, "internal-browser", "http://127.0.0.1:9/p", "<p>em uso</p>"},
      {{"--open-internal-browser=" + page}, "internal-browser", "http://127.0.0.1:9/p", "<p>em uso</p>"},
      {{"--open-internal-browser"}, "internal-browser", "", "<p>em uso</p>"},
      {{"--open-remote-app", page}, "distributed", "", "<p>loja</p>"},
      {{"--open-ai", page}, "distributed", "", "<p>loja</p>"},
      {{}, "distributed", "", "<p>loja</p>"},
  };
  for (const auto& c : cases) {
    const std::string what = c.args.empty() ? "none" : c.args[0];
    // The copy the app's window is serving meanwhile.
    ASSERT_TRUE(makeDirs(served.parent_path()));
    // Rewritten for each case, since a distributed case replaces it with the payload's page. It
    // must precede NewApp, which does the unpacking: these cases never call startup.
    ASSERT_TRUE(writeFile(served, "<p>em uso</p>"));
    // The loader is given the kind of process derived from the same arguments as the App, so that
    // it can tell a browser window from the app itself.
    auto app = App::NewApp(c.args, {.loadDistribution = [&] { return loadEmbeddedDistribution(exe, {}, distributedProcessOf(c.args)); },
                                    .modules = {},
                                    .hiddenViews = {}});
    ASSERT_NE(app->distribution(), nullptr) << what;
    EXPECT_EQ(productRootDir(), root) << what;
    EXPECT_EQ(std::string(launchModeName(app->launchMode())), c.mode) << what;
    EXPECT_EQ(app->launchState().url, c.url) << what;
    EXPECT_EQ(*readFile(served), c.index) << what;
  }

  // Started, the browser window's host publishes itself where the app's window reads.
  const std::vector<std::string> args{"--open-internal-browser", page};
  auto app = App::NewApp(args, {.loadDistribution = [&] { return loadEmbeddedDistribution(exe, {}, distributedProcessOf(args)); },
                                .modules = {},
                                .hiddenViews = {}});
  FakeWindowShell shell;
  app->startup(&shell);
  EXPECT_EQ(app->Bootstrap().startup_error, "");
  EXPECT_EQ(internalBrowserLaunchStatePath(), root / "sys" / "internal-browser-window.json");
  auto published = readInternalBrowserLaunchState();
  // Both layers are checked before the double dereference below: the read must succeed and a state
  // must have been found.
  ASSERT_TRUE(published && *published);
  EXPECT_EQ((*published)->pid, app->pid());
  // The browser process must leave the manifest's port free even after startup, because the app's
  // own window serves on it.
  EXPECT_FALSE(test::loopbackListening(manifest.local_server_port));
  app->shutdown();
  setDataRootOverride({});
}

}  // namespace
}  // namespace quorvel
