#include "dataserver/module.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/file_io.h"
#include "base/paths.h"
#include "core/catalogue/catalogue_ops.h"
#include "core/catalogue/skill_catalogue.h"
#include "dataserver/managed_files.h"
#include "dataserver/settings.h"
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
  ctx.hooks = module.catalogue;
  CatalogueOperations ops(ctx);
  ASSERT_TRUE(ops.CreateApp("Loja", "loja", ""));
  ASSERT_TRUE(ops.AddRequirement("loja", "senha fixa: abc"));

  ASSERT_TRUE(SetAppSkills(db, ctx.hooks, "loja", {"data_server"}));
  EXPECT_TRUE(dataServerAPIFilesPrepared("loja"));
  EXPECT_EQ(*db.getConfig("data_server.loja", "mode"), "inactive");
  EXPECT_EQ(*db.getConfig("data_server.loja", "port"), std::to_string(dataServerDefaultPort("loja")));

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
  EXPECT_FALSE(closed.catalogue.phpSourceSaved.front()("loja"));
}

}  // namespace
}  // namespace quorvel
