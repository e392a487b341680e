/*
 * Checks how the data server's module joins the rest of the program through what it hands out:
 * catalogue hooks and an entry for `index.php`. The first test drives the catalogue operations
 * with those hooks and looks at the files and settings they leave behind. The second gives the
 * entry to a real local server and compares the HTTP answers when a step before serving fails.
 * Both work under a temporary APPDATA.
 */
#include "dataserver/module.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/file_io.h"
#include "base/paths.h"
#include "core/catalogue/catalogue_ops.h"
#include "core/catalogue/skill_catalogue.h"
#include "core/server/local_app_server.h"
#include "dataserver/managed_files.h"
#include "dataserver/settings.h"
#include "tests/support/http_test_client.h"
#include "tests/support/temp_dir.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;

TEST(DataServerModule, TurningTheSkillOnAndSavingASourcePrepareTheApp) {
  TempDir root;
  ScopedEnv appdata{"APPDATA", root.path().string()};
  Database db;
  ASSERT_TRUE(db.init());
  const Module module = dataServerModule({.db = [&db] { return &db; }});
  CatalogueContext ctx;
  ctx.db = &db;
  // The catalogue reaches the module only through these hooks; without them, neither the skill nor
  // a saved source would prepare anything.
  ctx.hooks = module.catalogue;
  CatalogueOperations ops(ctx);
  ASSERT_TRUE(ops.CreateApp("Loja", "loja", ""));
  ASSERT_TRUE(ops.AddRequirement("loja", "senha fixa: abc"));

  ASSERT_TRUE(SetAppSkills(db, ctx.hooks, "loja", {"data_server"}));
  EXPECT_TRUE(dataServerAPIFilesPrepared("loja"));
  EXPECT_EQ(*db.getConfig("data_server.loja", "mode"), "inactive");
  EXPECT_EQ(*db.getConfig("data_server.loja", "port"), std::to_string(dataServerDefaultPort("loja")));

  // Removing the router first gives the next check its meaning: it can be back only if saving the
  // source ran the preparation again.
  fs::remove(dataServerRouterPath("loja"));
  ASSERT_TRUE(ops.GenerateOrUpdateApp("loja", "<?php echo 'oi';"));
  EXPECT_TRUE(fs::exists(dataServerRouterPath("loja")));
  EXPECT_NE(readFile(dataServerAPIPath("loja"))->find("'$2y$10$"), std::string::npos);

  // Off leaves every file and setting in place.
  ASSERT_TRUE(SetAppSkills(db, ctx.hooks, "loja", {}));
  EXPECT_TRUE(dataServerAPIFilesPrepared("loja"));
  EXPECT_EQ(*db.getConfig("data_server.loja", "mode"), "inactive");

  // Without the catalogue the steps fail instead of writing blind.
  const Module closed = dataServerModule({.db = [] { return static_cast<Database*>(nullptr); }});
  // The hook asks for the database when it runs, and a null one must come back as a failed status.
  EXPECT_FALSE(closed.catalogue.sourceEntries.front().saved.front()("loja"));
}

// The module's "index.php" entry answers its own texts when it cannot serve:
// the entry's preparation first, then the start of the app's server (here
// the app lies outside the data root, so it has no server to start).
TEST(DataServerModule, ItsPHPEntryAnswersItsTextsWhenItCannotServe) {
  TempDir root;
  ScopedEnv appdata{"APPDATA", (root.path() / "data").string()};
  Database db;
  ASSERT_TRUE(db.init());
  const fs::path apps = root.path() / "served";
  fs::create_directories(apps / "loja");
  ASSERT_TRUE(writeFile(apps / "loja" / "index.php", "<?php echo 1;", 0644));
  struct Case {
    std::function<Status(const fs::path&)> prepare;
    int status;
    std::string body;
  };
  std::vector<std::string> prepared;
  // With a preparation that fails, the answer is 500 with its message. With none, that step is
  // skipped and the start of the app's server fails instead, which gives 502.
  const Case cases[] = {
      {[&](const fs::path& p) -> Status {
         prepared.push_back(p.filename().string());
         return fail("cabeçalho ilegível");
       },
       500, "Não foi possível preparar o app PHP: cabeçalho ilegível\n"},
      {nullptr, 502, "Não foi possível iniciar o servidor PHP do app: este app não tem index.php\n"},
  };
  for (const auto& c : cases) {
    Module module = dataServerModule({.db = [&db] { return &db; }, .prepareEntry = c.prepare});
    ASSERT_EQ(module.appEntries.size(), 1u);
    EXPECT_EQ(module.appEntries.front().file, "index.php");
    LocalServerDeps deps;
    deps.appEntries = module.appEntries;
    LocalAppServer server(std::move(deps));
    ASSERT_TRUE(server.Start(apps, test::freeLoopbackPort()));
    auto r = test::rawGet(server.port(), "/apps/loja/");
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.body);
    // The local server closes before the module stops, because it holds the module's entries and
    // could still pass a request to them.
    server.Close();
    if (module.stop) module.stop("");
  }
  // One name for two cases: only the first has a preparation, and its single request runs it once.
  EXPECT_EQ(prepared, std::vector<std::string>{"index.php"});
}

}  // namespace
}  // namespace quorvel
