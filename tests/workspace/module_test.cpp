/*
 * Builds the workspace module with few or no dependencies and looks at what it hands out:
 * catalogue hooks, named operations and routes. Operations are looked up by name and called with a
 * JSON array of positional arguments, the way the window does it. The tests cover versions kept on
 * save, which operations a distribution may use, and which app ids the restore callback receives.
 */
#include "workspace/module.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/file_io.h"
#include "base/paths.h"
#include "core/catalogue/catalogue_ops.h"
#include "tests/support/temp_dir.h"
#include "workspace/versions.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;

// Returns a pointer into the module's own list, good while the module lives and the list is
// unchanged, or null for an unknown name. Check it before use where the name might be absent.
const Operation* find(const Module& m, std::string_view name) {
  for (const auto& o : m.operations)
    if (o.name == name) return &o;
  return nullptr;
}

TEST(WorkspaceModule, SavingASourceKeepsTheOldOneAsAVersion) {
  TempDir root;
  ScopedEnv appdata{"APPDATA", root.path().string()};
  Database db;
  ASSERT_TRUE(db.init());
  const Module module = workspaceModule({});
  CatalogueContext ctx;
  ctx.db = &db;
  // The hooks join the two parts: through them a catalogue save reaches the code that keeps
  // versions. They are set before ops is built from the context.
  ctx.hooks = module.catalogue;
  CatalogueOperations ops(ctx);
  ASSERT_TRUE(ops.CreateApp("Loja", "loja", ""));
  ASSERT_TRUE(writeFile(appDir("loja") / "index.html", "<p>velho</p>"));
  // The new source is HTML, yet the version must hold both entry files, so the PHP page is planted
  // as well.
  ASSERT_TRUE(writeFile(appDir("loja") / "index.php", "<?php echo 1;"));
  ASSERT_TRUE(ops.GenerateOrUpdateApp("loja", "<p>novo</p>"));

  auto versions = ListVersions("loja");
  ASSERT_TRUE(versions);
  ASSERT_EQ(versions->size(), 1u);
  // A version's listed name is also the key to its folder, so the files can be checked on disk
  // without going through the operations.
  const fs::path kept = versionDirPath("loja", (*versions)[0].name);
  EXPECT_EQ(*readFile(kept / "index.html"), "<p>velho</p>");
  EXPECT_EQ(*readFile(kept / "index.php"), "<?php echo 1;");

  // The same version through the module's operations, as the window calls them.
  const Operation* list = find(module, "ListVersions");
  ASSERT_TRUE(list);
  EXPECT_EQ(list->management, Management::Locked);
  auto listed = list->call(Json::array({"loja"}));
  ASSERT_TRUE(listed) << listed.error().text();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0]["name"], (*versions)[0].name);
  auto source = find(module, "GetVersionSource")->call(Json::array({"loja", (*versions)[0].name}));
  ASSERT_TRUE(source);
  EXPECT_EQ(*source, "<p>velho</p>");
  // The module was built without a window, so an operation that needs one must answer with an
  // error text.
  auto saveAs = find(module, "SaveVersionSourceAs")->call(Json::array({"loja", ""}));
  ASSERT_FALSE(saveAs);
  EXPECT_EQ(saveAs.error().text(), "janela indisponível");
}

TEST(WorkspaceModule, BackupsStayAvailableInADistributionAndBringTheirRoutes) {
  const Module module = workspaceModule({});
  for (auto name : {"ListBackups", "RunIndexedDBBackup", "CreateBackupFromIndexedDBPayload", "ReadBackupIndexedDBPayload",
                    "RestoreBackup", "DeleteBackup", "OpenBackupFolder", "ListAppIndexedDBNames"}) {
    const Operation* o = find(module, name);
    ASSERT_TRUE(o) << name;
    EXPECT_EQ(o->management, Management::Open) << name;
  }
  std::vector<std::string> paths;
  for (const auto& r : module.routes) paths.push_back(r.path);
  // Comparing vectors fixes the order of the routes as well as their paths; a new route has to be
  // added here at its own place.
  EXPECT_EQ(paths, (std::vector<std::string>{"/__quorvel__/backup/", "/__quorvel__/restore/", "/__quorvel__/api/backup/",
                                             "/__quorvel__/api/restore-data/", "/__quorvel__/backup-general",
                                             "/__quorvel__/api/backup-general", "/__quorvel__/restore-general",
                                             "/__quorvel__/api/restore-data-general"}));
  // The general backup and restore manage the whole data root: never inside a distribution.
  for (auto name : {"RunGeneralBackup", "CreateGeneralBackup", "CreateGeneralBackupFromIndexedDBPayload",
                    "SelectGeneralBackupFile", "RestoreGeneralBackup", "PrepareGeneralRestore",
                    "StageGeneralBackupFile", "ReadGeneralBackupIndexedDBPayload",
                    "RestoreGeneralBackupAndReadIndexedDBPayload"}) {
    const Operation* o = find(module, name);
    ASSERT_TRUE(o) << name;
    EXPECT_EQ(o->management, Management::Locked) << name;
  }
  // Without a catalogue the operations answer with its text, not a crash.
  auto listed = find(module, "ListBackups")->call(Json::array({"loja"}));
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().text(), kDatabaseClosedText);
}

// Each restore of an app's files or data tells the app's windows to load their
// page again; the operations that restore nothing, or fail, tell nobody.
TEST(WorkspaceModule, RestoresTellTheAppsWindows) {
  TempDir root;
  ScopedEnv appdata{"APPDATA", root.path().string()};
  Database db;
  ASSERT_TRUE(db.init());
  ASSERT_TRUE(db.createApp(ManagedApp{.id = "loja", .name = "Loja", .description = "", .created_at = "",
                                      .updated_at = "", .is_remote = false}));
  ASSERT_TRUE(writeFile(*ensureAppDir("loja") / "index.html", "<p>v1</p>"));
  auto version = createVersionSnapshotWithObservation("loja", "");
  ASSERT_TRUE(version);
  std::vector<std::string> told;
  WorkspaceDeps deps;
  // The callbacks hold references to db and told. Both are declared before the module, so they are
  // destroyed after it.
  deps.backups.db = [&db] { return &db; };
  deps.backups.appRestored = [&told](std::string_view id) { told.emplace_back(id); };
  const Module module = workspaceModule(std::move(deps));
  const struct {
    std::string_view operation;
    Json args;
    std::vector<std::string> want;
  } cases[] = {
      {"RestoreVersion", Json::array({"Loja", "nao-existe"}), {}},
      {"RestoreVersion", Json::array({"Loja", *version}), {"loja"}},
      {"ReloadAppWindows", Json::array({" Loja "}), {"loja"}},
      {"RestoreGeneralBackup", Json::array({"/nao/existe.zip", ""}), {}},
      {"ListVersions", Json::array({"loja"}), {}},
  };
  for (const auto& c : cases) {
    // The list is shared by the rows; without clearing it, an id told in one row would count in
    // the next.
    told.clear();
    const Operation* o = find(module, c.operation);
    ASSERT_NE(o, nullptr) << c.operation;
    (void)o->call(c.args);
    EXPECT_EQ(told, c.want) << c.operation << " " << c.args.dump();
  }
}

}  // namespace
}  // namespace quorvel
