/*
 * Drives the making of a setup file by an external packager, with a fake launcher in place of real
 * processes. A run finds the packager from the location of the program's own executable, writes a
 * JSON configuration into the temporary folder, starts the packager with it and removes the file
 * afterwards. Each fixture test first arranges the disk or the launcher's answer, then looks at
 * the result and the recorded runs. A missing packager or an unwritable configuration must end the
 * run before anything is launched.
 */
#include "distribution/installer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/file_io.h"
#include "base/paths.h"
#include "tests/support/fakes.h"
#include "tests/support/temp_dir.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;

// These values recur in the expected JSON further down, so a change here has to be made there too.
DistributionManifest manifestOf() {
  DistributionManifest m;
  m.app_id = "demo";
  m.name = "Loja Demo";
  m.description = "Loja de teste";
  m.vendor_name = "Loja Ltda";
  m.vendor_site_url = "https://loja.example";
  m.support_channel = "suporte@loja";
  return m;
}

// Members are initialised in the order they are declared, so `root` must stay ahead of the paths
// built from it. The program's executable is never created: its path alone is enough to look for
// the packager.
class InstallerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(makeDirs(appFolder));
    ASSERT_TRUE(makeDirs(temp));
    ASSERT_TRUE(makeDirs(exe.parent_path()));
  }
  // The callbacks capture `this` and read `exe` and `temp` when called, so the result must not
  // outlive the fixture. A test may replace single callbacks in its own copy.
  InstallerDeps deps() {
    return InstallerDeps{.executable = [this]() -> Result<fs::path> { return exe; },
                         .launcher = &launcher,
                         .tempDir = [this]() -> Result<fs::path> { return temp; },
                         .timeLimit = std::chrono::seconds(30)};
  }
  // The app executable and the readme are passed as paths to files that do not exist; the
  // generator puts them in the configuration without needing to open them.
  Result<fs::path> run() {
    return generateInstallerExecutable(deps(), out / "demo" / "demo", out / "demo" / "leia-me.txt", out, appFolder,
                                       manifestOf());
  }
  void placePackager(const fs::path& p) { ASSERT_TRUE(makeDirs(p.parent_path()) && writeFile(p, "#!/bin/sh\n", 0755)); }

  TempDir root;
  fs::path exe = root.path() / "opt" / "quorvel" / "bin" / "quorvel";
  fs::path appFolder = root.path() / "apps" / "demo";
  fs::path temp = root.path() / "tmp";
  fs::path out = root.path() / "saida";
  FakeProcessLauncher launcher;
};

TEST_F(InstallerTest, ThePackagerIsLookedForInItsOrder) {
  const fs::path dir = exe.parent_path();
  const fs::path beside = dir / "quorvel_packager";
  // With the executable in opt/quorvel/bin this climbs to opt, giving opt/Quorvel installer
  // util/bin/quorvel_packager.
  const fs::path twoUp = dir.parent_path().parent_path() / "Quorvel installer util" / "bin" / "quorvel_packager";
  const fs::path below = dir / "Quorvel installer util" / "bin" / "quorvel_packager";
  EXPECT_EQ(findPackager(exe), std::nullopt);
  // A folder of the name is no packager.
  ASSERT_TRUE(makeDirs(beside));
  EXPECT_EQ(findPackager(exe), std::nullopt);
  fs::remove(beside);
  // The packagers are placed from the lowest rank to the highest and none is removed. Each new one
  // must win over those already there, which fixes the search order as beside the program, then
  // two levels up, then below.
  const std::vector<std::pair<fs::path, fs::path>> steps = {{below, below}, {twoUp, twoUp}, {beside, beside}};
  for (const auto& [placed, found] : steps) {
    placePackager(placed);
    EXPECT_EQ(findPackager(exe), found) << placed;
  }
  auto r = run();
  ASSERT_TRUE(r);
  ASSERT_EQ(launcher.runs().size(), 1u);
  EXPECT_EQ(launcher.runs()[0].exe, beside);
  EXPECT_EQ(launcher.runs()[0].workdir, dir);
}

TEST_F(InstallerTest, NoPackagerSaysWhereItBelongs) {
  auto r = run();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "utilitário de instalação não encontrado. Certifique-se de que quorvel_packager está na mesma pasta do "
            "Quorvel.");
  InstallerDeps lost = deps();
  lost.executable = []() -> Result<fs::path> { return fail("readlink: No such file"); };
  // Locating the program comes first, so the placeholder paths "e" and "r" never matter.
  auto located = generateInstallerExecutable(lost, "e", "r", out, appFolder, manifestOf());
  EXPECT_EQ(located.error().text(), "falha ao localizar Quorvel: readlink: No such file");
  EXPECT_TRUE(launcher.runs().empty());
}

TEST_F(InstallerTest, TheConfigurationHasItsKeysInOrderAndLivesOnlyWhileThePackagerRuns) {
  placePackager(exe.parent_path() / "quorvel_packager");
  ASSERT_TRUE(writeFile(appFolder / "logo.ico", "ico"));
  std::string config;
  fs::path configFile;
  // The file exists only during the run, so its text has to be copied from inside the handler. The
  // arguments are "--config" followed by the path.
  launcher.onRun([&](const ProcessRun& p) -> Result<ProcessOutcome> {
    configFile = p.args.at(1);
    config = *readFile(configFile);
    return ProcessOutcome{.exitCode = 0};
  });
  auto r = run();
  ASSERT_TRUE(r) << r.error().text();
  // The path is answered whether the packager wrote there or not.
  EXPECT_EQ(*r, out / "setup_demo.deb");
  EXPECT_FALSE(fs::exists(out / "setup_demo.deb"));
  EXPECT_EQ(launcher.runs()[0].args.at(0), "--config");
  EXPECT_EQ(configFile, temp / "quorvel_installer_config_demo.json");
  EXPECT_FALSE(fs::exists(configFile));
  // OrderedJson keeps the order of insertion, so comparing text checks the key order as well as
  // the values. A plain JSON object would sort its keys and hide a change of order.
  const std::string want = OrderedJson{{"app_id", "demo"},
                                       {"app_name", "Loja Demo"},
                                       {"description", "Loja de teste"},
                                       {"app_exe_path", (out / "demo" / "demo").string()},
                                       {"readme_path", (out / "demo" / "leia-me.txt").string()},
                                       {"logo_path", ""},  // only a PNG logo counts
                                       {"output_path", (out / "setup_demo.deb").string()},
                                       {"vendor_name", "Loja Ltda"},
                                       {"vendor_site_url", "https://loja.example"},
                                       {"support_channel", "suporte@loja"},
                                       {"default_install_dir", "C:\\demo"},
                                       {"product_version", "1.0.0"}}
                               .dump(2);
  EXPECT_EQ(config, want);
  // Reading the text and writing it again must give the same text, so the parser and the writer
  // have to agree on every key.
  auto parsed = parseInstallerConfig(config);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(toJson(*parsed).dump(2), want);

  // The handler above is still installed, so this run refills `config`, this time with a logo to
  // name.
  ASSERT_TRUE(writeFile(appFolder / "logo.png", "png"));
  ASSERT_TRUE(run());
  EXPECT_EQ(parseJson(config)->at("logo_path"), (appFolder / "logo.png").string());
}

TEST_F(InstallerTest, AFailingPackagerIsReportedWithItsOutput) {
  placePackager(exe.parent_path() / "quorvel_packager");
  struct Case {
    Result<ProcessOutcome> outcome;
    std::string want;
    ErrorKind kind;
  };
  // The cases are a non-zero exit, a death by signal, a missed deadline and a failed start. The
  // third also carries signal 9, yet the deadline decides its text, and it alone has the kind
  // Timeout, so a caller can tell it from the others.
  const Case cases[] = {
      {ProcessOutcome{.exitCode = 1, .out = "faltou o logo\n"},
       "falha ao executar gerador de setup (exit status 1):\nfaltou o logo\n", ErrorKind::Other},
      {ProcessOutcome{.exitCode = -1, .signal = 9, .out = "meio"},
       "falha ao executar gerador de setup (encerrado pelo sinal SIGKILL: killed):\nmeio", ErrorKind::Other},
      {ProcessOutcome{.exitCode = -1, .signal = 9, .timedOut = true, .out = "travou"},
       "falha ao executar gerador de setup (sem resposta após 30 segundos; o gerador foi encerrado):\ntravou",
       ErrorKind::Timeout},
      {fail("fork: Resource temporarily unavailable"),
       "falha ao executar gerador de setup (fork: Resource temporarily unavailable):\n", ErrorKind::Other},
  };
  for (const Case& c : cases) {
    launcher.onRun([&](const ProcessRun&) { return c.outcome; });
    auto r = run();
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().text(), c.want);
    EXPECT_EQ(r.error().kind(), c.kind);
    // The configuration is removed after a failure too, even when the process never started.
    EXPECT_FALSE(fs::exists(temp / "quorvel_installer_config_demo.json"));
  }
  // The limit set in deps() reaches the launcher, and it is the number quoted in the timeout text.
  EXPECT_EQ(launcher.runs().back().deadline, std::chrono::seconds(30));
  EXPECT_TRUE(launcher.runs().back().mergeOutput);
}

TEST_F(InstallerTest, AnUnwritableConfigurationStopsBeforeThePackager) {
  placePackager(exe.parent_path() / "quorvel_packager");
  // Removing the folder makes the write fail even for root, whom permission bits would not stop.
  fs::remove_all(temp);
  auto r = run();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("falha ao gravar configuração temporária: ")) << r.error().text();
  EXPECT_TRUE(launcher.runs().empty());
}

TEST(InstallerConfigText, EveryKeyMustBeThereAsText) {
  // Each text fails for a different reason: an array instead of an object, an object without keys,
  // a number where text is due, and something that is not JSON at all.
  const char* cases[] = {"[]", "{}", R"({"app_id": 3})", "não é json"};
  for (const char* text : cases) EXPECT_FALSE(parseInstallerConfig(text)) << text;
}

}  // namespace
}  // namespace quorvel
