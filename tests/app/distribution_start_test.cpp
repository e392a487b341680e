// A process started from a distribution executable: its app unpacked into its
// own data root, written into that root's catalogue, served on the manifest's
// port and shown with its icon, the management operations refused.
#include <gtest/gtest.h>

#include "app/app.h"
#include "app/modules.h"
#include "base/file_io.h"
#include "base/paths.h"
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
  ScopedEnv appdata{"APPDATA", data.path().string()};
  const int port = test::freeLoopbackPort();
  DistributionManifest manifest;
  manifest.app_id = "Demo";
  manifest.name = "Loja Demo";
  manifest.local_server_port = port;
  manifest.skills = {"smtp_email"};
  const auto exe = bin.path() / "loja-demo";
  ASSERT_TRUE(writeFile(exe,
                        distributionBytes("\x7f" "ELF", zipBytes(bin.path(), {{"manifest.json", distributionManifestJson(manifest)},
                                                                        {"app/index.html", "<p>loja</p>"},
                                                                        {"app/logo.ico", "ICO-BYTES"}})),
                        0755));
  const fs::path root = data.path() / "quorvel" / "distributed" / "demo-sem-licenca";

  for (int start = 1; start <= 2; ++start) {
    auto app = App::NewApp(std::vector<std::string>{"--open-app", "outro"},
                           {.loadDistribution = [&] { return loadEmbeddedDistribution(exe); },
                            .modules = {},
                            .hiddenViews = {}});
    ASSERT_NE(app->distribution(), nullptr) << start;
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
    EXPECT_EQ(test::rawGet(port, "/apps/demo/").body, "<p>loja</p>");

    auto list = app->callOperation("ListApps", Json::array());
    ASSERT_FALSE(list);
    EXPECT_EQ(list.error().text(),
              "esta distribuição abre apenas o app incorporado (Loja Demo) e não permite acesso às funções normais de "
              "gestão do Quorvel");

    app->domReady();
    EXPECT_EQ(shell.icons, std::vector<std::string>{"ICO-BYTES"});
    app->shutdown();
    // What the end user keeps between starts.
    ASSERT_TRUE(makeDirs(root / "apps" / "demo" / "backup"));
    ASSERT_TRUE(writeFile(root / "apps" / "demo" / "backup" / "b.zip", "kept"));
  }
  EXPECT_EQ(*readFile(root / "apps" / "demo" / "backup" / "b.zip"), "kept");
  setDataRootOverride({});
}

}  // namespace
}  // namespace quorvel
