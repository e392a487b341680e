/*
 * Checks what the distribution module does at start and through its operations, both inside a
 * distributed app and outside one. A runtime marks the process as distributed: with it, the
 * catalogueReady hook writes the embedded app into the database; without it, that hook clears
 * folders left by dead builds. The bootstrap hook adds the builder's saved defaults to the start
 * state. The database is asked for through a callback at the time of use, so it may be null until
 * the catalogue is open, and the hooks have to cope with that.
 */
#include "distribution/module.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/support/fakes.h"
#include "tests/distribution/catalogue_fixture.h"
#include "tests/support/temp_dir.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;

// The folders build on one another, so the id "demo" gives an appDir of apps/demo under rootDir.
// An omitted skill list is empty, which the state tests use as a case of its own.
DistributionRuntime runtimeOf(std::string id, std::string name, std::vector<std::string> skills = {}) {
  DistributionRuntime rt;
  rt.manifest.app_id = std::move(id);
  rt.manifest.name = std::move(name);
  rt.manifest.description = "Descrição";
  rt.manifest.skills = std::move(skills);
  rt.rootDir = "/data/quorvel/distributed/demo-sem-licenca";
  rt.appsRoot = rt.rootDir / "apps";
  rt.appDir = rt.appsRoot / rt.manifest.app_id;
  return rt;
}

// Returns a reference into `m`, so the module must outlive it. An unknown name throws, which fails
// the test with the name in the message.
const Operation& find(const Module& m, std::string_view name) {
  for (const auto& o : m.operations)
    if (o.name == name) return o;
  throw std::runtime_error("no operation " + std::string(name));
}

using DistributionStateTest = CatalogueTest;

TEST_F(DistributionStateTest, EveryStartWritesTheEmbeddedApp) {
  // A null runtime means no distribution: the call succeeds and writes no app.
  ASSERT_TRUE(ensureDistributionDatabaseState(db, nullptr));
  EXPECT_FALSE(*db.appExists("demo"));

  auto first = runtimeOf("demo", "Demo", {"smtp_email", "data_server"});
  ASSERT_TRUE(ensureDistributionDatabaseState(db, &first));
  auto app = db.getApp("demo");
  ASSERT_TRUE(app);
  EXPECT_EQ(app->name, "Demo");
  EXPECT_EQ(app->description, "Descrição");
  // The two times are equal on the first write. The rebuild below must keep created_at as it was.
  EXPECT_EQ(app->created_at, app->updated_at);
  EXPECT_EQ(*db.getConfig("system", "app_id"), "demo");
  // Skills come back in name order, although smtp_email was given first.
  EXPECT_EQ(*db.listAppSkills("demo"), (std::vector<std::string>{"data_server", "smtp_email"}) );

  // A later build renames the app; a list without skills keeps the rows.
  auto second = runtimeOf("demo", "Demo 2");
  ASSERT_TRUE(ensureDistributionDatabaseState(db, &second));
  EXPECT_EQ(db.getApp("demo")->name, "Demo 2");
  EXPECT_EQ(db.getApp("demo")->created_at, app->created_at);
  EXPECT_EQ(db.listAppSkills("demo")->size(), 2u);

  // A list with skills replaces the stored rows instead of adding to them, so both earlier skills
  // disappear.
  auto third = runtimeOf("demo", "Demo", {"web_get"});
  ASSERT_TRUE(ensureDistributionDatabaseState(db, &third));
  EXPECT_EQ(*db.listAppSkills("demo"), std::vector<std::string>{"web_get"});
}

TEST_F(DistributionStateTest, ModuleWritesTheStateOnceTheCatalogueIsOpen) {
  // The module is given a pointer to `rt`, which must therefore live until its hooks have run.
  auto rt = runtimeOf("demo", "Demo");
  Module m = distributionModule({.runtime = &rt, .db = [this] { return &db; }, .opener = nullptr, .runAppBackup = {}, .shell = {}, .resources = nullptr, .launcher = nullptr});
  ASSERT_TRUE(m.catalogueReady);
  ASSERT_TRUE(m.catalogueReady());
  EXPECT_TRUE(*db.appExists("demo"));
  // Inside a distribution a null database is a failure, since the embedded app cannot be recorded.
  Module closed = distributionModule({.runtime = &rt, .db = [] { return nullptr; }, .opener = nullptr, .runAppBackup = {}, .shell = {}, .resources = nullptr, .launcher = nullptr});
  EXPECT_FALSE(closed.catalogueReady());
}

// Outside a distribution the start sweeps the scratch folders of builds
// whose process is gone, through the task runner it is given.
TEST_F(DistributionStateTest, TheStartSweepsScratchFoldersOfKilledBuilds) {
  TempDir tmp;
  // Points the sweep at the test's own folder, away from the machine's real temporary files.
  ScopedEnv tmpdir("TMPDIR", tmp.path().string());
  // A child that exits at once supplies the id of a process that is truly gone. It has to be
  // reaped with waitpid first, because a zombie still counts as an existing process.
  const pid_t gone = ::fork();
  // _exit skips the exit handlers and buffered output the child inherited from the test program.
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  // Build folders lie in a folder per user, while the payload folder lies directly in the
  // temporary folder, so the sweep has to look in both places.
  const fs::path own = tmp.path() / ("quorvel-" + std::to_string(::getuid()));
  const fs::path killed = own / ("quorvel-build-" + std::to_string(gone) + "-Ab12Cd");
  // The test's own process id plays a build still at work, whose folder must survive.
  const fs::path running = own / ("quorvel-build-" + std::to_string(::getpid()) + "-Ab12Cd");
  const fs::path payload = tmp.path() / ("quorvel-payload-" + std::to_string(gone) + "-Zz11yy");
  // The inner folder keeps each one from being empty, so removal has to be recursive.
  for (const auto& dir : {killed, running, payload}) fs::create_directories(dir / "base");
  std::vector<std::function<void()>> posted;
  DistributionDeps deps;
  // Tasks are queued instead of run, so the test can look at the disk before and after the sweep.
  deps.startTask = [&](std::function<void()> task) { posted.push_back(std::move(task)); };
  // Neither a runtime nor a database is set; the hook must succeed without them.
  Module m = distributionModule(std::move(deps));
  ASSERT_TRUE(m.catalogueReady);
  ASSERT_TRUE(m.catalogueReady());
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_TRUE(fs::exists(killed));  // off the start's path: nothing yet
  posted.front()();
  EXPECT_FALSE(fs::exists(killed));
  EXPECT_FALSE(fs::exists(payload));
  EXPECT_TRUE(fs::exists(running));
}

TEST_F(DistributionStateTest, TheBuildersSavedDefaultsJoinTheStartState) {
  ASSERT_TRUE(db.setConfig("distribution", "default_vendor_name", "  Loja Ltda "));
  ASSERT_TRUE(db.setConfig("distribution", "default_support_channel", "suporte@loja"));
  // Values in the saved options win over the single keys, but a blank or absent one falls back to
  // them. The blank vendor_name becomes "Loja Ltda" and the absent support_channel becomes
  // "suporte@loja", while the site URL is taken from here and trimmed.
  ASSERT_TRUE(db.setConfig("distribution", "default_options",
                           R"({"vendor_name": " ", "vendor_site_url": " https://loja.example ", "white_label": true})"));
  Module m = distributionModule({.runtime = nullptr, .db = [this] { return &db; }, .opener = nullptr, .runAppBackup = {}, .shell = {}, .resources = nullptr, .launcher = nullptr});
  ASSERT_TRUE(m.bootstrap);
  BootstrapInputs in;
  m.bootstrap(in);
  EXPECT_EQ(in.defaultVendorName, "Loja Ltda");
  EXPECT_EQ(in.defaultVendorSiteURL, "");
  EXPECT_EQ(in.defaultSupport, "suporte@loja");
  EXPECT_EQ(in.defaults.vendor_name, "Loja Ltda");
  EXPECT_EQ(in.defaults.vendor_site_url, "https://loja.example");
  EXPECT_EQ(in.defaults.support_channel, "suporte@loja");
  EXPECT_TRUE(in.defaults.white_label);

  // Before the catalogue is open nothing is read.
  BootstrapInputs early;
  distributionModule({.runtime = nullptr, .db = [] { return nullptr; }, .opener = nullptr, .runAppBackup = {}, .shell = {}, .resources = nullptr, .launcher = nullptr})
      .bootstrap(early);
  EXPECT_EQ(early.defaultVendorName, "");
}

TEST(DistributionOperations, MenuCallsOutsideAndInsideADistribution) {
  FakeDesktopOpener opener;
  std::vector<std::string> backedUp;
  // The id is recorded before the refusal, so a failed backup also shows up in `backedUp`.
  auto backup = [&](std::string_view id) -> Result<std::string> {
    backedUp.emplace_back(id);
    if (id == "dados") return fail("este aplicativo usa servidor de dados; use o backup do servidor de dados");
    return "http://127.0.0.1:51438/__quorvel__/backup/" + std::string(id);
  };
  Module outside = distributionModule({.runtime = nullptr, .db = {}, .opener = &opener, .runAppBackup = backup, .shell = {}, .resources = nullptr, .launcher = nullptr});
  for (auto name : {"OpenDistributedDataFolder", "RunDistributedBackup"}) {
    auto r = invokeOperation(find(outside, name), Json::array(), nullptr);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().text(), kNotDistributedText) << name;
  }
  // The refusal has to come before any side effect: no folder opened, no backup begun.
  EXPECT_TRUE(opener.paths().empty());
  EXPECT_TRUE(backedUp.empty());

  // Both stay open to the distributed window: the management rule leaves them alone.
  auto rt = runtimeOf("demo", "Demo");
  Module inside = distributionModule({.runtime = &rt, .db = {}, .opener = &opener, .runAppBackup = backup, .shell = {}, .resources = nullptr, .launcher = nullptr});
  ASSERT_TRUE(invokeOperation(find(inside, "OpenDistributedDataFolder"), Json::array(), &rt));
  EXPECT_EQ(opener.paths(), std::vector<fs::path>{rt.rootDir});
  auto address = invokeOperation(find(inside, "RunDistributedBackup"), Json::array(), &rt);
  ASSERT_TRUE(address);
  EXPECT_EQ(*address, "http://127.0.0.1:51438/__quorvel__/backup/demo");

  auto dataServer = runtimeOf("dados", "Dados");
  // Calls the operations object directly, without the module's dispatch. The backup's own error
  // text must come through unchanged.
  DistributionOperations ops({.runtime = &dataServer, .db = {}, .opener = &opener, .runAppBackup = backup, .shell = {}, .resources = nullptr, .launcher = nullptr});
  EXPECT_EQ(ops.RunDistributedBackup().error().text(),
            "este aplicativo usa servidor de dados; use o backup do servidor de dados");
  EXPECT_EQ(backedUp, (std::vector<std::string>{"demo", "dados"}));
}

}  // namespace
}  // namespace quorvel
