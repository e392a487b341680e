/*
 * Builds the workspace module from the handles it is given: a list of named operations, the task
 * page routes and two catalogue hooks. The operations hold their state by value or through shared
 * pointers, so they keep working after workspaceModule returns. One BackupOperations object serves
 * version restores, backups, imports and general backups alike. The window and the catalogue are
 * not looked up here but asked for inside each call, because either may appear only after the
 * module is built.
 */
#include "workspace/module.h"

#include <memory>
#include <string>

#include "workspace/app_duplication.h"
#include "workspace/app_logo.h"
#include "workspace/backup_pages.h"
#include "workspace/general_backup_ops.h"
#include "workspace/general_restore.h"
#include "workspace/import_apply.h"
#include "workspace/leftover_sweep.h"
#include "workspace/prompt_operations.h"
#include "workspace/versions.h"

namespace quorvel {

Module workspaceModule(WorkspaceDeps deps) {
  auto shell = deps.shell;
  auto catalogue = deps.catalogue;
  // Settled once and captured as a raw pointer, so an opener passed in must outlive the module.
  DesktopOpener* opener = deps.opener ? deps.opener : &systemDesktopOpener();
  constexpr auto locked = Management::Locked;
  // Has to come before the move on the next line, which empties deps.backups. An opener the caller
  // chose for backups is kept.
  if (!deps.backups.opener) deps.backups.opener = opener;
  auto backups = std::make_shared<BackupOperations>(std::move(deps.backups));
  Module m;
  m.name = "workspace";
  m.operations = {
      fn("ListVersions", [](std::string appID) { return ListVersions(appID); }, locked),
      fn("RestoreVersion",
         [backups](std::string appID, std::string name) {
           auto restored = RestoreVersion(appID, name);
           // Windows are reloaded only once the restore succeeded; after a failure the page on
           // disk is not treated as changed.
           if (restored) backups->ReloadAppWindows(appID);
           return restored;
         },
         locked),
      fn("DeleteVersion", [](std::string appID, std::string name) { return DeleteVersion(appID, name); },
         locked),
      fn("SetVersionObservation",
         [](std::string appID, std::string name, std::string observation) {
           return SetVersionObservation(appID, name, observation);
         },
         locked),
      fn("GetVersionSource",
         [](std::string appID, std::string name) { return GetVersionSource(appID, name); }, locked),
      fn("SaveVersionSourceAs",
         [shell](std::string appID, std::string name) -> Result<std::string> {
           auto* window = shell();
           if (!window) return fail("janela indisponível");
           return SaveVersionSourceAs(*window, appID, name);
         },
         locked),
      fn("OpenVersionsFolder", [opener](std::string appID) { return OpenVersionsFolder(*opener, appID); },
         locked),
      fn("DuplicateApp",
         [catalogue](std::string sourceID, std::string name, std::string newID) {
           return DuplicateApp(catalogue(), sourceID, name, newID);
         },
         locked),
      fn("ConfigureAppLogo",
         [shell, catalogue](std::string appID) -> Result<std::string> {
           auto* window = shell();
           if (!window) return fail("janela indisponível");
           // The context is fetched once and kept in c, so the database tested is the same one
           // that is used.
           auto c = catalogue();
           if (!c.db) return fail(databaseClosedError());
           return ConfigureAppLogo(*c.db, *window, appID);
         }),
  };
  for (auto& o : backupOperationList(backups)) m.operations.push_back(std::move(o));
  for (auto& o : importOperationList(shell, catalogue, backups)) m.operations.push_back(std::move(o));
  // This assigns the list, so it must stay ahead of the general backup routes, which are appended
  // further down.
  m.routes = backupTaskRoutes(backups);
  auto db = [catalogue = deps.catalogue] { return catalogue().db; };
  for (auto& o : promptOperations({.db = db, .shell = shell, .opener = opener,
                                   .pageOpener = {}, .now = {}}))
    m.operations.push_back(std::move(o));
  // deps.backups was moved away above, so its content is read back from the shared object.
  auto general = std::make_shared<GeneralBackupOperations>(backups->deps(), shell);
  for (auto& o : generalBackupOperationList(general)) m.operations.push_back(std::move(o));
  for (auto& r : generalBackupRoutes(general)) m.routes.push_back(std::move(r));
  m.catalogue.beforeSourceReplaced.push_back([](const std::string& appID) -> Status {
    // The snapshot carries an empty observation. A failure to take it becomes the hook's own
    // error; on success only the status is passed on.
    if (auto saved = createVersionSnapshotWithObservation(appID, ""); !saved) return fail(saved.error());
    return ok();
  });
  // A general restore killed half-way is settled before anything reads the
  // catalogue; what cannot be settled now is tried again at the next start.
  m.catalogueReady = [catalogue]() -> Status {
    auto c = catalogue();
    // The outcome is dropped on purpose: an unsettled restore does not make this hook fail, and
    // without an open database the step is skipped.
    if (c.db) (void)finishInterruptedGeneralRestores(*c.db);
    // What killed runs left needs no one to wait for it.
    auto sweep = [folders = currentWorkspaceFolders()] { (void)sweepWorkspaceLeftovers(folders); };
    // The sweep owns a copy of the folders, so it can run after this hook has returned. Without a
    // task starter it runs here and the hook waits for it.
    if (c.startTask) c.startTask(sweep);
    else sweep();
    return ok();
  };
  return m;
}

}  // namespace quorvel
