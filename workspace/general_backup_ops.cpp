/*
 * Connects the general backup and restore to the front end's operations and to the local server's
 * task pages. A task starts with an address from GeneralBackupURL or PrepareGeneralRestore that
 * carries a token; its page route checks the token and serves a page whose script posts it back in
 * a header, and the POST handler takes it before the work runs. Both sides must name the same task
 * kind and subject: an empty one for a backup, the staged archive's name for a restore.
 */
#include "workspace/general_backup_ops.h"

#include "base/ascii.h"
#include "base/json.h"
#include "base/identifier.h"
#include "base/paths.h"
#include "core/catalogue/external_links.h"
#include "core/server/server_addresses.h"
#include "workspace/backup_pages.h"
#include "workspace/general_backup.h"
#include "workspace/task_tokens.h"

namespace quorvel {
namespace {

constexpr std::string_view kBackupPage = "/__quorvel__/backup-general";
// The page scripts below spell out the two API paths again, so the constants and the scripts have
// to change together.
constexpr std::string_view kBackupPayload = "/__quorvel__/api/backup-general";
constexpr std::string_view kRestorePage = "/__quorvel__/restore-general";
constexpr std::string_view kRestoreData = "/__quorvel__/api/restore-data-general";

// Runs behind the script that brings in `taskToken`. It reads backup_name and backup_path, the
// keys receiveGeneralBackup answers with; a refused request and a failed one both end in the
// catch, which shows the message and reports ok: false.
constexpr std::string_view kBackupScript = R"html(async function run() {
  const response = await fetch("/__quorvel__/api/backup-general", {
    method: "POST",
    headers: { "X-Quorvel-Task-Token": taskToken },
  });
  if (!response.ok) throw new Error(await answerText(response));
  const answer = await response.json();
  show("Backup geral criado em Downloads: " + answer.backup_name, "ok");
  tell({ source: "quorvel-task", task: "backup-general", ok: true, backupName: answer.backup_name, backupPath: answer.backup_path });
}
run().catch((error) => {
  const message = (error && error.message) || String(error);
  show("Falha no backup geral: " + message, "fail");
  tell({ source: "quorvel-task", task: "backup-general", ok: false, message });
});
)html";

// `backupFile` is declared by generalRestorePageHtml in front of this text. The answer's body is
// read to its end though its content isn't used, so one that breaks off or isn't JSON counts as a
// failed restore.
constexpr std::string_view kRestoreScript = R"html(async function run() {
  const response = await fetch("/__quorvel__/api/restore-data-general?file=" + encodeURIComponent(backupFile), {
    method: "POST",
    headers: { "X-Quorvel-Task-Token": taskToken },
  });
  if (!response.ok) throw new Error(await answerText(response));
  await response.json();
  show("Restauração geral concluída com sucesso.", "ok");
  tell({ source: "quorvel-task", task: "restore-general", ok: true, backupName: backupFile });
}
run().catch((error) => {
  const message = (error && error.message) || String(error);
  show("Falha na restauração geral: " + message, "fail");
  tell({ source: "quorvel-task", task: "restore-general", ok: false, message, backupName: backupFile });
});
)html";

std::string requestToken(const HttpRequest& req) { return std::string(trimSpace(req.headers.get(std::string(kTaskTokenHeader)))); }

// Method and origin are checked before the token is taken, so a request refused for these doesn't
// reach takeTaskToken. Such refusals answer 405 or 403, while a locked distribution or a failed
// backup answers 500 with the error's text.
void receiveGeneralBackup(HttpExchange& ex, GeneralBackupOperations& ops) {
  if (ex.req.method != "POST") return answerText(ex.res, 405, "método não permitido");
  if (!backupOriginAllowed(ex.req)) return answerText(ex.res, 403, "origem não permitida");
  if (!takeTaskToken(requestToken(ex.req), {TaskKind::GeneralBackup}, ""))
    return answerText(ex.res, 403, kTaskTokenRefusedText);
  if (auto s = ops.unlocked(); !s) return answerText(ex.res, 500, s.error().text());
  auto path = ops.CreateGeneralBackup();
  if (!path) return answerText(ex.res, 500, path.error().text());
  OrderedJson answer{{"backup_name", std::filesystem::path(*path).filename().string()},
                     {"backup_path", *path},
                     {"ok", true}};
  answerJsonText(ex.res, 200, dumpJson(answer));
}

void serveGeneralRestoreData(HttpExchange& ex, GeneralBackupOperations& ops) {
  if (ex.req.method != "POST") return answerText(ex.res, 405, "método não permitido");
  if (!backupOriginAllowed(ex.req)) return answerText(ex.res, 403, "origem não permitida");
  // PrepareGeneralRestore issues its token for the name after the same safeFileName, so both sides
  // compare one form.
  const std::string file = safeFileName(ex.req.queryValue("file"));
  // Without a name nothing is restored: the operation's own refusal answers.
  if (!file.empty() && !takeTaskToken(requestToken(ex.req), {TaskKind::GeneralRestore}, file))
    return answerText(ex.res, 403, kTaskTokenRefusedText);
  if (auto s = ops.unlocked(); !s) return answerText(ex.res, 404, s.error().text());
  auto done = ops.RestoreGeneralBackupAndReadIndexedDBPayload(file);
  if (!done) return answerText(ex.res, 404, done.error().text());
  setNoCacheHeaders(ex.res);
  ex.res.status = 200;
  ex.res.setContent(std::move(*done), "application/json; charset=utf-8");
}

}  // namespace

GeneralBackupOperations::GeneralBackupOperations(BackupDeps deps, std::function<WindowShell*()> shell)
    : deps_(std::move(deps)), shell_(std::move(shell)) {}

Status GeneralBackupOperations::unlocked() const { return ensureManagementUnlocked(deps_.distribution); }

Database* GeneralBackupOperations::catalogue() { return deps_.db ? deps_.db() : nullptr; }

// The qualifier is needed: the bare name would find this member, which hides the free function. A
// null catalogue is allowed, and the snapshot then opens the file itself.
Result<std::string> GeneralBackupOperations::CreateGeneralBackup() { return quorvel::CreateGeneralBackup(catalogue()); }

Result<std::string> GeneralBackupOperations::RunGeneralBackup() {
  auto path = CreateGeneralBackup();
  if (!path) return path;
  // The archive is already written, so failing to show it in the file manager doesn't turn the
  // result into an error.
  DesktopOpener& opener = deps_.opener ? *deps_.opener : systemDesktopOpener();
  (void)openExplorerSelect(opener, *path);
  return path;
}

// The payload is ignored; the archive is made just as by CreateGeneralBackup, with "indexeddb"
// false in its metadata.
Result<std::string> GeneralBackupOperations::CreateGeneralBackupFromIndexedDBPayload(std::string_view) {
  return CreateGeneralBackup();
}

Result<std::string> GeneralBackupOperations::SelectGeneralBackupFile() {
  WindowShell* window = shell_ ? shell_() : nullptr;
  if (!window) return fail("janela indisponível");
  auto path = window->openFile(FileDialogOptions{.title = "Selecionar backup geral do Quorvel",
                                                 .defaultDirectory = downloadsDir().string(),
                                                 .defaultFilename = "",
                                                 .filters = {{"Backup ZIP", "*.zip"}, {"Todos os arquivos", "*.*"}}});
  // An empty path goes back as it is, without an error and without a check, as does a dialog's own
  // failure.
  if (!path || trimSpace(*path).empty()) return path;
  // A wrong file is refused as it is chosen, not after the user picked a mode for it.
  if (auto valid = validateGeneralBackupFile(std::string(trimSpace(*path))); !valid) return std::unexpected(valid.error());
  return path;
}

Result<GeneralBackupRestoreReport> GeneralBackupOperations::RestoreGeneralBackup(std::string_view archivePath,
                                                                                std::string_view mode) {
  // The mode is refused before the catalogue or the archive is looked at.
  if (auto m = normalizeGeneralRestoreMode(mode); !m) return std::unexpected(m.error());
  Database* db = catalogue();
  // noCatalogue_ is never opened in this class; it only gives the restore an object to refer to
  // when there is no catalogue.
  auto report = restoreGeneralBackup(db ? *db : noCatalogue_, archivePath, mode);
  if (report) reloadAppWindows();
  return report;
}

// Any app may have been replaced: every app window loads its page again.
void GeneralBackupOperations::reloadAppWindows() {
  if (deps_.appRestored) deps_.appRestored("*");
}

// The server's address is looked up before staging, so without a server no archive is copied. The
// token is issued for the staged name, which the page and the POST have to present again.
Result<std::string> GeneralBackupOperations::PrepareGeneralRestore(std::string_view archivePath) {
  const std::string base = deps_.serverBaseURL ? deps_.serverBaseURL() : std::string();
  if (trimSpace(base).empty()) return fail(std::string(kNoLocalServerText));
  auto name = StageGeneralBackupFile(archivePath);
  if (!name) return name;
  auto token = issueTaskToken(TaskKind::GeneralRestore, safeFileName(*name));
  if (!token) return std::unexpected(token.error());
  // The address already has a query with the file name, so the token joins with "&";
  // GeneralBackupURL's has none and starts one with "?".
  return generalRestoreURL(base, *name) + "&token=" + *token;
}

Result<std::string> GeneralBackupOperations::GeneralBackupURL() {
  // This method isn't in the operation list, so it asks for the distribution rule itself.
  if (auto s = unlocked(); !s) return std::unexpected(s.error());
  const std::string base = deps_.serverBaseURL ? deps_.serverBaseURL() : std::string();
  if (trimSpace(base).empty()) return fail(std::string(kNoLocalServerText));
  auto token = issueTaskToken(TaskKind::GeneralBackup, "");
  if (!token) return std::unexpected(token.error());
  return generalBackupURL(base) + "?token=" + *token;
}

Result<std::string> GeneralBackupOperations::StageGeneralBackupFile(std::string_view archivePath) {
  return stageGeneralBackupFile(archivePath);
}

Result<std::string> GeneralBackupOperations::ReadGeneralBackupIndexedDBPayload(std::string_view stagedName) {
  return readGeneralBackupIndexedDBPayload(stagedName);
}

// There is no mode to choose here: a staged archive is restored in replace mode. The text returned
// becomes the JSON body of the answer to the page.
Result<std::string> GeneralBackupOperations::RestoreGeneralBackupAndReadIndexedDBPayload(std::string_view stagedName) {
  Database* db = catalogue();
  auto restored = restoreStagedGeneralBackup(db ? *db : noCatalogue_, stagedName);
  if (restored) reloadAppWindows();
  return restored;
}

std::vector<Operation> generalBackupOperationList(std::shared_ptr<GeneralBackupOperations> operations) {
  // The lambda owns a share of the object, so the object lives as long as any copy of the lambda
  // does; a call hands out a plain reference.
  auto self = [ops = std::move(operations)]() -> GeneralBackupOperations& { return *ops; };
  constexpr auto locked = Management::Locked;
  using G = GeneralBackupOperations;
  return {
      op<&G::RunGeneralBackup>("RunGeneralBackup", self, locked),
      op<&G::CreateGeneralBackup>("CreateGeneralBackup", self, locked),
      op<&G::CreateGeneralBackupFromIndexedDBPayload>("CreateGeneralBackupFromIndexedDBPayload", self, locked),
      op<&G::SelectGeneralBackupFile>("SelectGeneralBackupFile", self, locked),
      op<&G::RestoreGeneralBackup>("RestoreGeneralBackup", self, locked),
      op<&G::PrepareGeneralRestore>("PrepareGeneralRestore", self, locked),
      op<&G::StageGeneralBackupFile>("StageGeneralBackupFile", self, locked),
      op<&G::ReadGeneralBackupIndexedDBPayload>("ReadGeneralBackupIndexedDBPayload", self, locked),
      op<&G::RestoreGeneralBackupAndReadIndexedDBPayload>("RestoreGeneralBackupAndReadIndexedDBPayload", self, locked),
  };
}

std::string generalBackupPageHtml(std::string_view token) {
  return taskPageHtml("Backup Geral Quorvel", "Backup Geral do Quorvel",
                      "Preparando a pasta local e o banco de dados do Quorvel...",
                      taskTokenScript(token) + std::string(kBackupScript));
}

// The name goes through dumpJson to become a quoted and escaped script string: a"b.zip is written
// "a\"b.zip". The constant has to come before kRestoreScript, which uses it at once.
std::string generalRestorePageHtml(std::string_view stagedName, std::string_view token) {
  return taskPageHtml("Restauração Geral Quorvel", "Restauração Geral do Quorvel",
                      "Restaurando os aplicativos salvos no backup...",
                      taskTokenScript(token) + "const backupFile = " + dumpJson(Json(std::string(stagedName))) + ";\n" +
                          std::string(kRestoreScript));
}

// The two page handlers need only the token and capture nothing; the two API handlers each hold
// the shared object, which keeps it alive as long as the routes.
std::vector<ServerRoute> generalBackupRoutes(std::shared_ptr<GeneralBackupOperations> operations) {
  auto ops = std::move(operations);
  return {
      {std::string(kBackupPage),
       [](HttpExchange& ex) {
         const std::string token = ex.req.queryValue("token");
         // Only checked here, not taken: the page's script has to present the same token again
         // with its POST.
         if (!checkTaskToken(token, {TaskKind::GeneralBackup}, "")) return answerText(ex.res, 403, kTaskTokenRefusedText);
         serveTaskPage(ex, generalBackupPageHtml(token));
       }},
      {std::string(kBackupPayload), [ops](HttpExchange& ex) { receiveGeneralBackup(ex, *ops); }},
      {std::string(kRestorePage),
       [](HttpExchange& ex) {
         const std::string file = safeFileName(ex.req.queryValue("file"));
         const std::string token = ex.req.queryValue("token");
         if (!checkTaskToken(token, {TaskKind::GeneralRestore}, file)) return answerText(ex.res, 403, kTaskTokenRefusedText);
         serveTaskPage(ex, generalRestorePageHtml(file, token));
       }},
      {std::string(kRestoreData), [ops](HttpExchange& ex) { serveGeneralRestoreData(ex, *ops); }},
  };
}

}  // namespace quorvel
