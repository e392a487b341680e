#include "distribution/builder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/build_settings.h"
#include "base/file_io.h"
#include "base/paths.h"
#include "distribution/distribution_payload.h"
#include "distribution/distribution_readme.h"
#include "distribution/executable_icon.h"
#include "distribution/fixed_port.h"
#include "tests/distribution/catalogue_fixture.h"
#include "tests/support/fake_window_shell.h"
#include "tests/support/fakes.h"
#include "tests/support/zip_contents.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using testing_zip::readAll;

constexpr std::string_view kBase = "\x7f" "ELF pretend executable";

// Resources that take every update: the icon counts as applied.
class AcceptingResources : public ExecutableResources {
 public:
  Status begin(const fs::path&) override { return ok(); }
  Status update(std::uint16_t, std::uint16_t, std::uint16_t, std::string_view) override { return ok(); }
  Status commit() override { return ok(); }
  void discard() override {}
};

std::vector<std::string> namesOf(const fs::path& zip) {
  std::vector<std::string> out;
  for (const auto& e : readAll(zip)) out.push_back(e.name);
  return out;
}

class BuilderTest : public CatalogueTest {
 protected:
  void SetUp() override {
    CatalogueTest::SetUp();
    ASSERT_TRUE(db.createApp(ManagedApp{.id = "demo", .name = "  Loja Demo ", .description = " Loja de teste ",
                                        .created_at = "2026-01-01 10:00:00", .updated_at = "2026-01-01 10:00:00"}));
    app = appDir("demo");
    ASSERT_TRUE(makeDirs(app / "sub"));
    ASSERT_TRUE(makeDirs(app / "backup"));
    ASSERT_TRUE(writeFile(app / "index.html", "<h1>Loja</h1>"));
    ASSERT_TRUE(writeFile(app / "sub" / "a.txt", "a"));
    ASSERT_TRUE(writeFile(app / "backup" / "old.zip", "old"));
    ASSERT_TRUE(makeDirs(root.path() / "bin"));
    ASSERT_TRUE(writeFile(exe, kBase, 0755));
    ASSERT_TRUE(makeDirs(out));
  }

  BuilderDeps deps(const DistributionRuntime* runtime = nullptr) {
    return BuilderDeps{.runtime = runtime,
                       .db = [this] { return &db; },
                       .shell = [this] { return &shell; },
                       .opener = &opener,
                       .resources = &resources,
                       .launcher = &launcher,
                       .executable = [this]() -> Result<fs::path> { return exe; },
                       .tempDir = {},
                       .probe = [](int) { return ok(); },
                       .packagerTimeLimit = std::chrono::seconds(5)};
  }

  Result<DistributionBuildResult> build(const Json& options, const DistributionRuntime* runtime = nullptr) {
    return DistributionBuilder(deps(runtime)).GenerateDistributionWithOptions("Demo", options);
  }

  fs::path tempTraces() const { return tmp / ("quorvel-" + std::to_string(::getuid())); }
  fs::path optionsTrace() const { return root.path() / "quorvel" / "quorvel_last_generate_options.json"; }

  TempDir scratch;
  fs::path tmp = scratch.path();
  ScopedEnv tmpdir{"TMPDIR", tmp.string()};
  fs::path app;
  fs::path exe = root.path() / "bin" / "quorvel";
  fs::path out = root.path() / "saida";
  FakeWindowShell shell;
  FakeDesktopOpener opener;
  FakeProcessLauncher launcher;
  ExecutableResources& resources = systemExecutableResources();
};

TEST_F(BuilderTest, WritesTheExecutableReadmeAndZipOfTheFolder) {
  shell.dialogAnswers.push_back(out.string());
  const Json options = {{"vendor_name", " Loja Ltda "}, {"vendor_site_url", " https://loja.example "},
                        {"support_channel", " suporte@loja "}, {"white_label", true}, {"generate_zip", true},
                        {"generate_installer", false}, {"extra", 1}};
  auto r = build(options);
  ASSERT_TRUE(r) << r.error().text();
  const fs::path folder = out / "demo";
  EXPECT_EQ(toJson(*r).dump(), OrderedJson({{"folder_path", folder.string()},
                                            {"exe_path", (folder / "demo").string()},
                                            {"readme_path", (folder / "leia-me.txt").string()},
                                            {"zip_path", (out / "demo.zip").string()},
                                            {"installer_path", ""},
                                            {"icon_applied", false},
                                            {"message", "Distribuição gerada com sucesso."}})
                                   .dump());
  ASSERT_EQ(shell.dialogs.size(), 1u);
  EXPECT_EQ(shell.dialogs[0].title, "Selecionar pasta para distribuição");
  EXPECT_EQ(shell.dialogs[0].defaultDirectory, "");

  // The executable: the base, then a payload with the manifest first and the
  // app's own folders left out.
  auto bytes = readFile(folder / "demo");
  ASSERT_TRUE(bytes);
  struct stat st {};
  ASSERT_EQ(::stat((folder / "demo").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  auto overlay = distributionOverlay(*bytes);
  ASSERT_TRUE(overlay && overlay->found);
  EXPECT_EQ(bytes->substr(0, overlay->offset), kBase);
  ASSERT_TRUE(writeFile(tmp / "payload.zip", overlay->payload));
  EXPECT_EQ(namesOf(tmp / "payload.zip"),
            (std::vector<std::string>{"manifest.json", "app/index.html", "app/sub/", "app/sub/a.txt"}));
  auto archive = PayloadArchive::openMemory(overlay->payload);
  ASSERT_TRUE(archive);
  auto manifest = readDistributionManifest(*archive);
  ASSERT_TRUE(manifest);
  EXPECT_EQ(manifest->app_id, "demo");
  EXPECT_EQ(manifest->name, "Loja Demo");
  EXPECT_EQ(manifest->description, "Loja de teste");
  EXPECT_EQ(manifest->vendor_name, "Loja Ltda");
  EXPECT_EQ(manifest->vendor_site_url, "https://loja.example");
  EXPECT_EQ(manifest->support_channel, "suporte@loja");
  EXPECT_TRUE(manifest->white_label);
  EXPECT_EQ(manifest->vendor_email, settings::productContactEmail());
  EXPECT_TRUE(manifest->skills.empty());
  // The port is the one reserved for the app, and stays reserved.
  EXPECT_EQ(manifest->local_server_port, *assignedDistributionPort(db, "demo", ""));
  EXPECT_GE(manifest->local_server_port, 50000);

  EXPECT_EQ(*readFile(folder / "leia-me.txt"), distributionReadme(*manifest));
  EXPECT_EQ(namesOf(out / "demo.zip"), (std::vector<std::string>{"demo", "leia-me.txt"}));
  EXPECT_EQ(opener.revealed(), std::vector<fs::path>{out / "demo.zip"});

  // Defaults for the next build, trimmed; the traces of this one.
  EXPECT_EQ(*db.getConfig("distribution", "default_vendor_name"), "Loja Ltda");
  EXPECT_EQ(*db.getConfig("distribution", "default_support_channel"), "suporte@loja");
  EXPECT_EQ(*db.getConfig("distribution", "default_options"),
            R"({"vendor_name":"Loja Ltda","vendor_site_url":"https://loja.example","support_channel":"suporte@loja",)"
            R"("white_label":true,"generate_zip":true,"generate_installer":false})");
  EXPECT_EQ(parseJson(*readFile(optionsTrace()))->at("vendor_name"), " Loja Ltda ");
  EXPECT_EQ(*readFile(tempTraces() / "quorvel_dist_trace.txt"),
            "GenerateInstaller: false\nTargetDir: " + folder.string() + "\nAppRoot: " + app.string());
  ASSERT_EQ(::stat(tempTraces().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Nothing of the build's scratch stays behind.
  for (const auto& e : fs::directory_iterator(tempTraces())) EXPECT_TRUE(e.is_regular_file()) << e.path();
}

TEST_F(BuilderTest, TheBaseIsStrippedBeforeThePayloadIsAppended) {
  if (!findExecutable("strip")) GTEST_SKIP() << "no strip here";
  launcher.onRun([this](const ProcessRun& run) -> Result<ProcessOutcome> {
    if (run.exe.filename() == "strip") {
      // Straight from the running executable, which carries no payload.
      EXPECT_EQ(run.args.back(), exe.string());
      EXPECT_TRUE(writeFile(run.args.at(run.args.size() - 2), "STRIPPED", 0700));
    }
    return ProcessOutcome{.exitCode = 0};
  });
  shell.dialogAnswers.push_back(out.string());
  auto r = build(Json::object());
  ASSERT_TRUE(r) << r.error().text();
  auto overlay = distributionOverlay(*readFile(r->exe_path));
  ASSERT_TRUE(overlay && overlay->found);
  EXPECT_EQ(readFile(r->exe_path)->substr(0, overlay->offset), "STRIPPED");
  ASSERT_EQ(launcher.runs().size(), 1u);
  EXPECT_EQ(launcher.runs()[0].args.at(0), "--strip-all");

  // A strip that fails leaves the base as it was.
  launcher.onRun([](const ProcessRun&) -> Result<ProcessOutcome> { return ProcessOutcome{.exitCode = 1}; });
  shell.dialogAnswers.push_back(out.string());
  r = build(Json::object());
  ASSERT_TRUE(r);
  overlay = distributionOverlay(*readFile(r->exe_path));
  EXPECT_EQ(readFile(r->exe_path)->substr(0, overlay->offset), kBase);
}

TEST_F(BuilderTest, SkillsAndALogoReachTheManifestAndTheIcon) {
  ASSERT_TRUE(db.replaceAppSkills("demo", {"smtp_email", "data_server"}));
  ASSERT_TRUE(writeFile(app / "logo.ico", "not checked by the accepting updater"));
  AcceptingResources accepting;
  shell.dialogAnswers.push_back(out.string());
  BuilderDeps d = deps();
  d.resources = &accepting;
  auto r = DistributionBuilder(d).GenerateDistribution("demo");
  ASSERT_TRUE(r) << r.error().text();
  auto overlay = distributionOverlay(*readFile(r->exe_path));
  auto manifest = readDistributionManifest(*PayloadArchive::openMemory(overlay->payload));
  EXPECT_EQ(manifest->skills, (std::vector<std::string>{"data_server", "smtp_email"}));
  EXPECT_EQ(r->zip_path, "");
  EXPECT_EQ(opener.revealed(), std::vector<fs::path>{r->exe_path});
}

TEST_F(BuilderTest, AFolderNamedLikeTheAppTakesTheOutputAndItsZip) {
  const fs::path picked = out / "DEMO";
  ASSERT_TRUE(makeDirs(picked));
  ASSERT_TRUE(writeFile(picked / "notas.txt", "fica"));
  shell.dialogAnswers.push_back(picked.string() + "/");
  for (int round = 0; round < 2; ++round) {
    auto r = build({{"generate_zip", true}});
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->folder_path, picked.string());
    EXPECT_EQ(r->zip_path, (picked / "demo.zip").string());
    // The second round packs the first one's files but never the archive itself.
    EXPECT_EQ(namesOf(picked / "demo.zip"), (std::vector<std::string>{"demo", "leia-me.txt", "notas.txt"}));
    shell.dialogAnswers.push_back(picked.string());
  }
  std::vector<std::string> beside;
  for (const auto& e : fs::directory_iterator(out)) beside.push_back(e.path().filename().string());
  EXPECT_EQ(beside, std::vector<std::string>{"DEMO"});
}

TEST_F(BuilderTest, EachStepRefusesWithItsText) {
  DistributionRuntime inside;
  inside.manifest.app_id = "loja";
  inside.manifest.name = "Loja";
  struct Case {
    const char* what;
    std::function<void()> arrange;
    const DistributionRuntime* runtime;
    std::string want;  // the text, or its beginning when it ends in "…"
  };
  const std::string rule =
      "esta distribuição abre apenas o app incorporado (Loja) e não permite acesso às funções normais de gestão do "
      "Quorvel";
  const Case cases[] = {
      {"inside a distribution", [] {}, &inside, rule},
      {"app missing", [this] { ASSERT_TRUE(db.deleteApp("demo")); }, nullptr, "app não encontrado: …"},
      {"no entry file", [this] { fs::remove(app / "index.html"); }, nullptr,
       "este app ainda não possui index.html ou index.php para distribuição"},
      {"dialog cancelled", [this] { shell.dialogAnswers.push_back(std::string("  ")); }, nullptr,
       "nenhuma pasta selecionada"},
      {"dialog failed", [this] { shell.dialogAnswers.push_back(fail("diálogo quebrou")); }, nullptr,
       "diálogo quebrou"},
      {"base unreadable", [this] { fs::remove(exe); shell.dialogAnswers.push_back(out.string()); }, nullptr,
       "falha ao ler executável base: …"},
      // Before any build of the app has reserved its port.
      {"no free port", [this] { shell.dialogAnswers.push_back(out.string()); }, nullptr,
       "não foi possível reservar uma porta fixa para esta distribuição: …"},
      {"output in the app folder", [this] { shell.dialogAnswers.push_back(app.string()); }, nullptr,
       "pasta de destino inválida: …"},
      {"output inside the data root", [this] { shell.dialogAnswers.push_back((productRootDir() / "sys").string()); },
       nullptr, "pasta de destino inválida: …"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (!*db.appExists("demo")) {
      ASSERT_TRUE(db.createApp(ManagedApp{.id = "demo", .name = "Demo", .description = "", .created_at = "",
                                          .updated_at = ""}));
    }
    ASSERT_TRUE(writeFile(app / "index.html", "<h1>Loja</h1>"));
    ASSERT_TRUE(writeFile(exe, kBase, 0755));
    fs::remove(optionsTrace());
    shell.dialogAnswers.clear();
    c.arrange();
    BuilderDeps d = deps(c.runtime);
    if (std::string_view(c.what) == "no free port") d.probe = [](int) { return fail("em uso"); };
    auto r = DistributionBuilder(d).GenerateDistributionWithOptions("demo", {{"vendor_name", " V "}});
    ASSERT_FALSE(r);
    if (c.want.ends_with("…")) EXPECT_TRUE(r.error().text().starts_with(c.want.substr(0, c.want.size() - 3)))
        << r.error().text();
    else EXPECT_EQ(r.error().text(), c.want);
    // The options trace comes first, refused or not.
    EXPECT_TRUE(fs::exists(optionsTrace()));
    EXPECT_TRUE(opener.revealed().empty());
  }
}

TEST_F(BuilderTest, ACancelledDialogFindsTheDefaultsAlreadyStored) {
  auto r = build({{"vendor_name", "  Loja  "}, {"support_channel", "55 11 9999"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "nenhuma pasta selecionada");
  EXPECT_EQ(*db.getConfig("distribution", "default_vendor_name"), "Loja");
  EXPECT_EQ(*db.getConfig("distribution", "default_support_channel"), "55 11 9999");
}

TEST_F(BuilderTest, OptionsOfTheWrongTypeAreRefused) {
  const Json cases[] = {Json::array(), Json{{"generate_zip", "sim"}}, Json{{"vendor_name", 3}}};
  for (const Json& options : cases) {
    auto r = build(options);
    ASSERT_FALSE(r) << options;
    EXPECT_TRUE(r.error().text().starts_with("opções de distribuição inválidas")) << r.error().text();
  }
  EXPECT_TRUE(decodeDistributionBuildOptions(nullptr));
}

// The packager stands beside the executable.
class BuilderWithPackagerTest : public BuilderTest {
 protected:
  void SetUp() override {
    BuilderTest::SetUp();
    ASSERT_TRUE(writeFile(root.path() / "bin" / "quorvel_packager", "#!/bin/sh\n", 0755));
  }
};

TEST_F(BuilderWithPackagerTest, TheSetupProgramIsRevealedAndTraced) {
  shell.dialogAnswers.push_back(out.string());
  std::string config;
  launcher.onRun([&](const ProcessRun& run) -> Result<ProcessOutcome> {
    config = *readFile(run.args.at(1));
    return ProcessOutcome{.exitCode = 0};
  });
  auto r = build({{"generate_zip", true}, {"generate_installer", true}});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->installer_path, (out / "setup_demo.deb").string());
  EXPECT_EQ(opener.revealed(), std::vector<fs::path>{out / "setup_demo.deb"});
  EXPECT_EQ(parseJson(config)->at("app_exe_path"), (out / "demo" / "demo").string());
  EXPECT_EQ(*readFile(tempTraces() / "quorvel_dist_trace_success.txt"), (out / "setup_demo.deb").string());
  EXPECT_TRUE(readFile(tempTraces() / "quorvel_dist_trace.txt")->starts_with("GenerateInstaller: true\n"));
}

TEST_F(BuilderWithPackagerTest, AFailedPackagerEndsTheBuildAndKeepsTheOutput) {
  shell.dialogAnswers.push_back(out.string());
  launcher.onRun([](const ProcessRun&) -> Result<ProcessOutcome> {
    return ProcessOutcome{.exitCode = 1, .out = "sem espaço\n"};
  });
  auto r = build({{"generate_zip", true}, {"generate_installer", true}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "falha ao executar gerador de setup (exit status 1):\nsem espaço\n");
  EXPECT_EQ(*readFile(tempTraces() / "quorvel_dist_trace_err.txt"), r.error().text());
  EXPECT_TRUE(fs::exists(out / "demo" / "demo"));
  EXPECT_TRUE(fs::exists(out / "demo.zip"));
  EXPECT_TRUE(opener.revealed().empty());
}

}  // namespace
}  // namespace quorvel
