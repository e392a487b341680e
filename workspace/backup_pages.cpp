/*
 * Builds and serves the two browser pages that move an app's IndexedDB data into a backup archive
 * and back, together with the two endpoints those pages call. The C++ side fills values into
 * script text, and the script does the database work in the browser. A backup page exports the
 * app's databases and posts them under the token it was opened with. A restore page exchanges its
 * token for the stored export and a second token, uses that one to save the data it is about to
 * replace, and then rewrites the databases. The page routes check a token and leave it usable,
 * while the endpoints take it. Storage itself is left to BackupOperations, which the four routes
 * share.
 */
#include "workspace/backup_pages.h"

#include <cerrno>
#include <cstdlib>
#include <utility>

#include "base/ascii.h"
#include "base/build_settings.h"
#include "base/html.h"
#include "base/identifier.h"
#include "base/json.h"
#include "base/paths.h"
#include "workspace/task_tokens.h"

namespace quorvel {
namespace {

// Whatever follows one of these prefixes in the path is read as the app id, so each must keep its
// closing slash. None of the four is the beginning of another, so a path can match one at most and
// their order in the route table does not matter.
constexpr std::string_view kBackupPagePrefix = "/__quorvel__/backup/";
constexpr std::string_view kRestorePagePrefix = "/__quorvel__/restore/";
// The page scripts spell this path and the restore-data path out in their fetch calls. A change
// here has to be made in kBackupScript and kRestoreScript too, or the pages will post to a route
// that no longer exists.
constexpr std::string_view kBackupPayloadPrefix = "/__quorvel__/api/backup/";
constexpr std::string_view kRestoreDataPrefix = "/__quorvel__/api/restore-data/";
constexpr std::string_view kJsonType = "application/json; charset=utf-8";

// Every task page: the box, the status line, the message to the window around
// the page (only inside a frame) and the text of a failed answer.
constexpr std::string_view kPageHead = R"html(<!doctype html>
<html lang="pt-BR">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>{{TITLE}}</title>
<style>
  html, body { margin: 0; min-height: 100%; }
  body { display: flex; align-items: center; justify-content: center; min-height: 100vh; box-sizing: border-box; padding: 24px; font-family: "Segoe UI", Arial, sans-serif; background: #eef4f9; color: #172033; }
  .box { box-sizing: border-box; width: 100%; max-width: 620px; background: #fff; border: 1px solid #d9e4ee; border-radius: 16px; padding: 28px; box-shadow: 0 12px 32px rgba(23, 32, 51, .08); }
  h1 { font-size: 22px; margin: 0 0 12px; word-break: break-word; }
  #status { margin: 0; color: #516170; line-height: 1.5; word-break: break-word; }
  #status.ok { color: #147a56; }
  #status.fail { color: #b3261e; }
</style>
</head>
<body>
<main class="box">
<h1>{{HEADING}}</h1>
<p id="status" role="status">{{FIRST_STATUS}}</p>
</main>
<script>
"use strict";
const statusLine = document.getElementById("status");
function show(text, tone) {
  statusLine.textContent = text;
  statusLine.className = tone || "";
}
function tell(message) {
  try {
    if (window.parent && window.parent !== window) window.parent.postMessage(message, "*");
  } catch (_) {}
}
async function answerText(response) {
  const text = (await response.text()).trim();
  return text || ("HTTP " + response.status);
}
)html";

// The per-app pages read and write the apps' IndexedDB databases.
constexpr std::string_view kIndexedDBHelpers = R"html(function failure(error) {
  return (error && error.message) || String(error || "IndexedDB");
}
function request(r) {
  return new Promise((resolve, reject) => {
    r.onsuccess = () => resolve(r.result);
    r.onerror = () => reject(r.error || new Error("IndexedDB"));
  });
}
function finished(tx) {
  return new Promise((resolve, reject) => {
    tx.oncomplete = () => resolve();
    tx.onerror = () => reject(tx.error || new Error("IndexedDB"));
    tx.onabort = () => reject(tx.error || new Error("IndexedDB"));
  });
}
function cleanNames(list) {
  const out = [];
  for (const item of Array.isArray(list) ? list : []) {
    const name = String(item == null ? "" : item).trim();
    if (name && !out.includes(name)) out.push(name);
  }
  return out;
}
async function exportDatabase(name) {
  const db = await request(indexedDB.open(name));
  try {
    const stores = [];
    for (const storeName of Array.from(db.objectStoreNames)) {
      const tx = db.transaction(storeName, "readonly");
      const store = tx.objectStore(storeName);
      const indexes = Array.from(store.indexNames).map((indexName) => {
        const index = store.index(indexName);
        return { name: index.name, keyPath: index.keyPath, unique: index.unique, multiEntry: index.multiEntry };
      });
      const keys = request(store.getAllKeys());
      const values = request(store.getAll());
      const [allKeys, allValues] = await Promise.all([keys, values]);
      await finished(tx);
      stores.push({
        name: store.name,
        keyPath: store.keyPath,
        autoIncrement: store.autoIncrement,
        indexes,
        records: allKeys.map((key, i) => ({ key, value: allValues[i] })),
      });
    }
    return { name: db.name, version: db.version, stores };
  } finally {
    db.close();
  }
}
// Whether a database of that name exists, without leaving one behind: an
// upgrade from version 0 is a new database, and aborting it removes it again.
function exists(name) {
  return new Promise((resolve) => {
    let created = false;
    const r = indexedDB.open(name);
    r.onupgradeneeded = (event) => {
      if (event.oldVersion === 0) {
        created = true;
        r.transaction.abort();
      }
    };
    r.onsuccess = () => {
      r.result.close();
      resolve(!created);
    };
    r.onerror = (event) => {
      event.preventDefault();
      resolve(false);
    };
  });
}
// The headers of a request that acts for the page's task.
function taskHeaders(token, extra) {
  return Object.assign({ "X-Quorvel-Task-Token": token }, extra || {});
}
)html";

// Chooses the databases in three steps. It starts from the names given to the page; with none, it
// takes the app id plus "__main", so "notes" looks for "notes__main". If no such database exists,
// it compares names reduced to lower-case letters and digits: app "my-notes" becomes "mynotes" and
// so matches "MyNotes_v2". If that finds nothing either, it fails before posting. The names it
// settled on travel as database_names, which the restore page later adds to its own list of
// allowed names.
constexpr std::string_view kBackupScript = R"html(const appID = {{APP_ID}};
const taskToken = {{TASK_TOKEN}};
const databaseNames = {{DATABASE_NAMES}};
function token(text) {
  return String(text).toLowerCase().replace(/[^a-z0-9]+/g, "");
}
async function run() {
  if (typeof indexedDB.databases !== "function") throw new Error("Este navegador não expõe indexedDB.databases().");
  const listed = await indexedDB.databases();
  let allowed = cleanNames(databaseNames);
  if (!allowed.length && appID) allowed = [appID + "__main"];
  // A page framed by the program's own window may get an empty list from
  // databases(): the allowed names are looked for one by one as well.
  for (const name of allowed) {
    if (!listed.some((d) => d.name === name) && (await exists(name))) listed.push({ name });
  }
  let selected = listed.filter((d) => allowed.includes(d.name));
  if (!selected.length) {
    const own = token(appID);
    const inferred = own ? cleanNames(listed.map((d) => d.name)).filter((name) => token(name).includes(own)) : [];
    if (inferred.length) {
      allowed = inferred;
      selected = listed.filter((d) => inferred.includes(String(d.name).trim()));
    }
  }
  if (!selected.length) {
    throw new Error("Não foi encontrado nenhum banco IndexedDB pertencente a este app. Use nomes explícitos e estáveis no código do app antes de gerar o backup.");
  }
  const databases = [];
  for (const d of selected) databases.push(await exportDatabase(d.name));
  const payload = { appID, exportedAt: new Date().toISOString(), database_names: allowed, databases };
  const response = await fetch("/__quorvel__/api/backup/" + encodeURIComponent(appID), {
    method: "POST",
    headers: taskHeaders(taskToken, { "Content-Type": "application/json" }),
    body: JSON.stringify(payload),
  });
  if (!response.ok) throw new Error(await answerText(response));
  const answer = await response.json();
  const name = answer && answer.backup ? answer.backup.name : "";
  show("Backup criado: " + name, "ok");
  tell({ source: "quorvel-task", task: "backup", ok: true, appID, backupName: name });
}
run().catch((error) => {
  const message = failure(error);
  show("Falha no backup: " + message, "fail");
  tell({ source: "quorvel-task", task: "backup", ok: false, appID, message });
});
)html";

// A delete or open that another window of the origin holds up (an open app
// window with the database) is waited for, with a word to the user, and ends
// in a failure after kBlockedLimitMs instead of hanging the page.
constexpr std::string_view kRestoreScript = R"html(const appID = {{APP_ID}};
const taskToken = {{TASK_TOKEN}};
const backupFile = {{BACKUP_FILE}};
const databaseNames = {{DATABASE_NAMES}};
const kBlockedLimitMs = {{BLOCKED_LIMIT_MS}};
function unblocked(r, name) {
  return new Promise((resolve, reject) => {
    let timer = 0;
    r.onsuccess = () => { clearTimeout(timer); resolve(r.result); };
    r.onerror = () => { clearTimeout(timer); reject(r.error || new Error("IndexedDB")); };
    r.onblocked = () => {
      show("O banco " + name + " está aberto na janela do aplicativo. Feche a janela do aplicativo para continuar a restauração.");
      clearTimeout(timer);
      timer = setTimeout(() => {
        const error = new Error("o banco " + name + " continua aberto na janela do aplicativo; feche a janela do aplicativo e tente novamente");
        error.blocked = true;
        reject(error);
      }, kBlockedLimitMs);
    };
  });
}
// The current version of a database, 0 when there is none (none is made).
function versionOf(name) {
  return new Promise((resolve) => {
    let created = false;
    const r = indexedDB.open(name);
    r.onupgradeneeded = (event) => {
      if (event.oldVersion === 0) {
        created = true;
        r.transaction.abort();
      }
    };
    r.onsuccess = () => {
      const version = r.result.version;
      r.result.close();
      resolve(created ? 0 : version);
    };
    r.onerror = (event) => {
      event.preventDefault();
      resolve(0);
    };
  });
}
// Waits, within the limit, for the app's windows to let a database go. It asks
// by a version change that is called off once it runs: given up on, it changes
// nothing when they let go later, where a waiting delete would still remove the
// database then, with nothing restored in its place.
async function released(name) {
  const version = await versionOf(name);
  if (!version) return;
  await new Promise((resolve, reject) => {
    let timer = 0, gaveUp = false;
    const r = indexedDB.open(name, version + 1);
    r.onupgradeneeded = () => r.transaction.abort();
    r.onsuccess = () => { clearTimeout(timer); r.result.close(); if (!gaveUp) resolve(); };
    r.onerror = (event) => {
      event.preventDefault();
      clearTimeout(timer);
      if (!gaveUp) resolve();
    };
    r.onblocked = () => {
      show("O banco " + name + " está aberto na janela do aplicativo. Feche a janela do aplicativo para continuar a restauração.");
      clearTimeout(timer);
      timer = setTimeout(() => {
        gaveUp = true;
        const error = new Error("o banco " + name + " continua aberto na janela do aplicativo; feche a janela do aplicativo e tente novamente");
        error.blocked = true;
        reject(error);
      }, kBlockedLimitMs);
    };
  });
}
async function restoreDatabase(saved) {
  const name = String(saved.name);
  await released(name);
  try {
    await unblocked(indexedDB.deleteDatabase(name), name);
  } catch (error) {
    // A delete that fails otherwise leaves the open below to tell.
    if (error && error.blocked) throw error;
  }
  show("Restaurando dados...");
  const stores = Array.isArray(saved.stores) ? saved.stores : [];
  const open = indexedDB.open(name, Math.max(1, Number(saved.version) || 1));
  open.onupgradeneeded = () => {
    const db = open.result;
    for (const s of stores) {
      const options = {};
      if (s.keyPath !== null && s.keyPath !== undefined) options.keyPath = s.keyPath;
      if (s.autoIncrement === true) options.autoIncrement = true;
      const store = db.createObjectStore(s.name, options);
      for (const index of Array.isArray(s.indexes) ? s.indexes : []) {
        store.createIndex(index.name, index.keyPath, { unique: index.unique === true, multiEntry: index.multiEntry === true });
      }
    }
  };
  const db = await unblocked(open, name);
  try {
    for (const s of stores) {
      const tx = db.transaction(s.name, "readwrite");
      const store = tx.objectStore(s.name);
      for (const record of Array.isArray(s.records) ? s.records : []) {
        if (store.keyPath === null) store.put(record.value, record.key);
        else store.put(record.value);
      }
      await finished(tx);
    }
  } finally {
    db.close();
  }
}
// All apps share this origin, so a database of the backup may hold another
// app's data under the same name (an app imported from a copy of it): before
// any of them is replaced, the ones that hold records are saved as a backup of
// this app, which the status line names.
let keptNote = "";
async function saveCurrent(chosen, token) {
  const held = [];
  for (const saved of chosen) {
    const name = String(saved.name);
    if (held.some((d) => d.name === name) || !(await exists(name))) continue;
    const current = await exportDatabase(name);
    if (current.stores.some((s) => s.records.length)) held.push(current);
  }
  if (!held.length) return;
  const refused = "não foi possível salvar uma cópia dos dados atuais antes de restaurar";
  if (!token) throw new Error(refused);
  const payload = { appID, exportedAt: new Date().toISOString(), database_names: held.map((d) => d.name), databases: held };
  const response = await fetch("/__quorvel__/api/backup/" + encodeURIComponent(appID), {
    method: "POST",
    headers: taskHeaders(token, { "Content-Type": "application/json" }),
    body: JSON.stringify(payload),
  });
  if (!response.ok) throw new Error(refused + ": " + (await answerText(response)));
  const answer = await response.json();
  const name = answer && answer.backup ? String(answer.backup.name || "") : "";
  keptNote = " Os dados que estavam no navegador foram salvos antes no backup " + name + ".";
}
async function run() {
  const response = await fetch("/__quorvel__/api/restore-data/" + encodeURIComponent(appID) + "?file=" + encodeURIComponent(backupFile), {
    headers: taskHeaders(taskToken),
  });
  if (!response.ok) throw new Error(await answerText(response));
  const safetyToken = response.headers.get("X-Quorvel-Task-Token") || "";
  const exported = await response.json();
  const allowed = cleanNames([...cleanNames(databaseNames), ...cleanNames(exported && exported.database_names)]);
  const databases = exported && Array.isArray(exported.databases) ? exported.databases : [];
  if (!allowed.length && databases.length) throw new Error("Não foi possível determinar quais bancos deste backup pertencem a este app.");
  const chosen = databases.filter((saved) => !allowed.length || allowed.includes(saved.name));
  await saveCurrent(chosen, safetyToken);
  for (const saved of chosen) await restoreDatabase(saved);
  const done = "Dados restaurados. Você já pode abrir o aplicativo." + keptNote;
  show(done, "ok");
  const message = keptNote ? { message: done } : {};
  tell({ source: "quorvel-task", task: "restore", ok: true, appID, backupName: backupFile, ...message });
}
run().catch((error) => {
  const message = failure(error) + (keptNote ? "." + keptNote : "");
  show("Falha na restauração: " + message, "fail");
  tell({ source: "quorvel-task", task: "restore", ok: false, appID, backupName: backupFile, message });
});
)html";

// The search goes on after the inserted value, not at its start. A value that contains its own
// marker is therefore inserted once and not expanded again, which would otherwise never end.
void replaceAll(std::string& text, std::string_view marker, std::string_view value) {
  for (size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + value.size()))
    text.replace(at, marker.size(), value);
}

// An empty list becomes null, which cleanNames in the script turns into an empty array. The backup
// script then falls back to its default name, and the restore script relies on the names stored in
// the export.
std::string namesJson(const std::vector<std::string>& names) {
  if (names.empty()) return "null";
  return dumpJson(Json(names));
}

// The values go in as JavaScript source and are not HTML-escaped, because a browser does not
// decode entities inside a script element. Each value must therefore already be a complete
// literal, as jsonString, namesJson and std::to_string produce. The title, heading and status are
// plain text, which taskPageHtml escapes.
std::string pageOf(std::string_view title, std::string_view heading, std::string_view firstStatus,
                   std::string_view script, const std::vector<std::pair<std::string_view, std::string>>& values) {
  std::string body(kIndexedDBHelpers);
  body += script;
  for (const auto& [marker, value] : values) replaceAll(body, marker, value);
  return taskPageHtml(title, heading, firstStatus, body);
}

// The result carries its own quotes, since a JSON string is also a JavaScript string literal. That
// is why the scripts write const appID = {{APP_ID}} with no quotes around the marker.
std::string jsonString(std::string_view text) { return dumpJson(Json(std::string(text))); }

// The app id after a route's prefix: the whole rest, normalised.
std::string routeAppID(const HttpRequest& req, std::string_view prefix) {
  // The path must begin with the prefix, as it does when the route for that prefix was matched;
  // substr throws on a path shorter than it. For the backup page, "/__quorvel__/backup/notes"
  // leaves "notes" to be normalised.
  return normalizeIdentifier(std::string_view(req.path).substr(prefix.size()));
}

// A failure to list the names is treated like having none, so the page is still served and its
// script uses its own fallback instead of the user getting an error.
std::vector<std::string> namesOrNone(BackupOperations& ops, std::string_view id) {
  auto names = ops.ListAppIndexedDBNames(id);
  return names ? *names : std::vector<std::string>{};
}

// The endpoints read the token from a header that the script sets. The page routes read it from
// the query instead, because opening or framing a page cannot add a request header.
std::string requestToken(const HttpRequest& req) { return std::string(trimSpace(req.headers.get(std::string(kTaskTokenHeader)))); }

// Stores the export a page posts. The checks run from cheap to costly: method, origin, app id and
// token are settled before a body of up to kBackupPayloadLimit is read. The same endpoint serves
// the backup page and the safety copy of the restore page, and the kind of the token tells them
// apart.
void receiveBackupPayload(HttpExchange& ex, BackupOperations& ops) {
  if (ex.req.method != "POST") return answerText(ex.res, 405, "método não permitido");
  if (!backupOriginAllowed(ex.req)) return answerText(ex.res, 403, "origem não permitida");
  const std::string id = routeAppID(ex.req, kBackupPayloadPrefix);
  if (!validateAppID(id)) return answerText(ex.res, 400, "app inválido");
  const std::string token = requestToken(ex.req);
  // This first look leaves the token in place. It keeps a request without a valid token from
  // making the server read and parse a large body.
  if (!checkTaskToken(token, {TaskKind::Backup, TaskKind::SafetyBackup}, id))
    return answerText(ex.res, 403, kTaskTokenRefusedText);
  auto body = ex.body(kBackupPayloadLimit);
  if (!body) return answerText(ex.res, 400, body.error().text());
  // The value is a view into body, so body has to stay alive and unchanged until the create call
  // below has returned.
  auto value = firstJsonValue(*body);
  if (!value) return answerText(ex.res, 400, value.error().text());
  // Taken once the export is whole: a page whose post broke may try again.
  auto kind = takeTaskToken(token, {TaskKind::Backup, TaskKind::SafetyBackup}, id);
  // The token passed the check above but may have gone while the body was being read, for instance
  // when the same page posted twice. Only the request that manages to take it goes on to write an
  // archive.
  if (!kind) return answerText(ex.res, 403, kTaskTokenRefusedText);
  // The kind comes from the token and not from anything the page says, so a page cannot choose
  // which sort of backup it makes.
  auto info = *kind == TaskKind::SafetyBackup ? ops.CreateSafetyBackup(id, *value)
                                         : ops.CreateBackupFromIndexedDBPayload(id, *value);
  if (!info) return answerText(ex.res, 500, info.error().text());
  OrderedJson answer;
  // The scripts read backup.name from this answer to show it to the user, so the shape must stay
  // in step with them.
  answer["backup"] = *info;
  answer["ok"] = true;
  answerJsonText(ex.res, 200, dumpJson(answer));
}

// Hands the stored export to the restore page. The token is taken before the archive is read, so a
// failed read uses it up as well, and the token for the safety copy is issued only once there is
// an export to restore.
void serveRestoreData(HttpExchange& ex, BackupOperations& ops) {
  if (!backupOriginAllowed(ex.req)) return answerText(ex.res, 403, "origem não permitida");
  const std::string id = routeAppID(ex.req, kRestoreDataPrefix);
  // The name is reduced in the same way as in the restore page route. The token's subject is built
  // from the id and this name, so a different reduction here would make a valid token fail to
  // match.
  const std::string file = safeFileName(ex.req.queryValue("file"));
  if (!takeTaskToken(requestToken(ex.req), {TaskKind::Restore}, restoreTaskSubject(id, file)))
    return answerText(ex.res, 403, kTaskTokenRefusedText);
  auto stored = ops.ReadBackupIndexedDBPayload(id, file);
  if (!stored) return answerText(ex.res, 404, stored.error().text());
  // The page saves what it is about to replace with this one.
  auto safety = issueTaskToken(TaskKind::SafetyBackup, id);
  if (!safety) return answerText(ex.res, 500, safety.error().text());
  setNoCacheHeaders(ex.res);
  // The script reads this header as X-Quorvel-Task-Token and sends the token back under the same
  // name, so kTaskTokenHeader must agree with the name written in the scripts. If the header is
  // missing and there is current data to save, the script stops before it deletes anything.
  ex.res.setHeader(std::string(kTaskTokenHeader), *safety);
  ex.res.status = 200;
  ex.res.setContent(std::move(*stored), kJsonType);
}

}  // namespace

// Only the server's own pages (and the front end) may post an export or read
// one back: a page of another site must not write archives or read an app's data.
bool backupOriginAllowed(const HttpRequest& req) {
  // Browsers leave Origin out of a same-origin GET, which is how the restore page fetches its
  // data, so a missing header cannot be refused. Both endpoints still ask for a task token after
  // this check.
  if (!req.hasHeader("Origin")) return true;
  const std::string origin = lowerASCII(trimSpace(req.headers.get("Origin")));
  const std::string host = lowerASCII(trimSpace(req.headers.get("Host")));
  return (!host.empty() && origin == "http://" + host) || origin == settings::kFrontEndOrigin;
}

// A task page deletes and rewrites an app's databases and tells its outcome to
// whoever frames it: only the program's own windows (and the server's pages) may.
void serveTaskPage(HttpExchange& ex, std::string html) {
  // The page has its task token written into it, so a cached copy would come back with a token
  // that may already have been used.
  setNoCacheHeaders(ex.res);
  ex.res.setHeader("Content-Security-Policy", "frame-ancestors 'self' " + std::string(settings::kFrontEndOrigin));
  ex.res.status = 200;
  ex.res.setContent(std::move(html), "text/html; charset=utf-8");
}

// The script runs in the same script element as the code at the end of kPageHead. It can call
// show, tell and answerText, runs in strict mode, and must not declare statusLine or contain a
// closing script tag.
std::string taskPageHtml(std::string_view title, std::string_view heading, std::string_view firstStatus,
                         std::string_view script) {
  std::string page(kPageHead);
  // The three texts are filled in before the script is appended, so a marker that happens to
  // appear in the script is left alone.
  replaceAll(page, "{{TITLE}}", htmlEscape(title));
  replaceAll(page, "{{FIRST_STATUS}}", htmlEscape(firstStatus));
  replaceAll(page, "{{HEADING}}", htmlEscape(heading));
  page += script;
  // kPageHead ends inside an open script element, and this closes it along with the rest of the
  // page.
  page += "</script>\n</body>\n</html>\n";
  return page;
}

// The script sends the token back with its post, so it must be one that the payload endpoint
// accepts for this same app id. The first status stays on screen until the script reports success
// or failure.
std::string backupPageHtml(std::string_view appID, const std::vector<std::string>& databaseNames,
                           std::string_view token) {
  return pageOf("Backup Quorvel", "Backup de " + std::string(appID), "Preparando dados...", kBackupScript,
                {{"{{APP_ID}}", jsonString(appID)},
                 {"{{TASK_TOKEN}}", jsonString(token)},
                 {"{{DATABASE_NAMES}}", namesJson(databaseNames)}});
}

// The script merges these names with the ones stored in the export and restores only databases on
// that list. It first saves a copy of those that currently hold records, and a failure there ends
// the run with nothing deleted. Then, for each database, it waits for other windows to let go,
// deletes it, opens it at the saved version, recreates stores and indexes, and puts the records
// back.
std::string restorePageHtml(std::string_view appID, std::string_view fileName,
                            const std::vector<std::string>& databaseNames, std::string_view token,
                            int blockedLimitMs) {
  // The file name is sent back in the data request, where it forms part of the token's subject. It
  // must be the name the token was issued for, already reduced by safeFileName.
  return pageOf("Restauração Quorvel", "Restauração de " + std::string(appID), "Restaurando dados...",
                kRestoreScript,
                {{"{{APP_ID}}", jsonString(appID)},
                 {"{{TASK_TOKEN}}", jsonString(token)},
                 {"{{BACKUP_FILE}}", jsonString(fileName)},
                 {"{{DATABASE_NAMES}}", namesJson(databaseNames)},
                 {"{{BLOCKED_LIMIT_MS}}", std::to_string(blockedLimitMs)}});
}

// Accepts the environment value only if the whole text is a decimal number from 1 up to thirty
// times the default; anything else gives the default. "1500" is taken if it lies under that bound,
// while "1500ms" stops at the "m" and "0" is out of range.
int restoreBlockedLimitMs() {
  const char* text = std::getenv("QUORVEL_RESTORE_BLOCKED_LIMIT_MS");
  if (!text || !*text) return kRestoreBlockedLimitMs;
  char* end = nullptr;
  // strtol reports overflow through errno and does not clear it on success, so a value left by an
  // earlier call would make a good number look bad.
  errno = 0;
  const long ms = std::strtol(text, &end, 10);
  if (errno != 0 || *end != '\0' || ms <= 0 || ms > kRestoreBlockedLimitMs * 30L) return kRestoreBlockedLimitMs;
  return static_cast<int>(ms);
}

// Meant for scripts given straight to taskPageHtml. The backup and restore scripts already declare
// taskToken, and a second const of that name in one script is a syntax error that would stop the
// whole page.
std::string taskTokenScript(std::string_view token) { return "const taskToken = " + jsonString(token) + ";\n"; }

// Finds where the first JSON value ends and returns that part of the text untouched, so an export
// is stored as it was posted and not written out anew. Text after the value is dropped: for
// {"a":1} xyz the result is {"a":1}. The result points into the argument, which must outlive it.
Result<std::string_view> firstJsonValue(std::string_view text) {
  auto isBlank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  size_t start = 0;
  while (start < text.size() && isBlank(text[start])) ++start;
  size_t end = start;
  if (end < text.size()) {
    const char first = text[end];
    if (first == '{' || first == '[' || first == '"') {
      // Braces and brackets share one counter and are not matched by kind, because the scan only
      // has to find the end; a mix such as {] is left for the parser to refuse. Those inside
      // strings are not counted.
      int depth = 0;
      bool inString = false;
      for (; end < text.size(); ++end) {
        const char c = text[end];
        if (inString) {
          // Jumps over the escaped character, so an escaped quote does not close the string. In
          // {"a":"x\"}"} the first closing brace is still inside the string, and the last one ends
          // the value.
          if (c == '\\') ++end;
          else if (c == '"') inString = false;
          // Reached with depth 0 only when the value is itself a string, as inside an object or
          // array the depth is at least 1.
          if (!inString && depth == 0) break;
          continue;
        }
        if (c == '"') inString = true;
        else if (c == '{' || c == '[') ++depth;
        else if ((c == '}' || c == ']') && --depth == 0) break;
      }
      // On a normal end the index stands on the closing character, which this includes. On
      // unclosed input the index is already at or past the end of the text, one past it after a
      // trailing backslash, and the bound keeps the slice within the text.
      end = std::min(end + 1, text.size());
    } else {
      // A number or word runs to the next blank or structural character, so "12,3" gives "12". A
      // text starting with a comma or closing bracket gives an empty slice.
      while (end < text.size() && !isBlank(text[end]) && std::string_view(",]}[{\"").find(text[end]) == std::string_view::npos)
        ++end;
    }
  }
  const std::string_view value = text.substr(start, end - start);
  // The scan above judges only the extent, so this is the step that refuses malformed text. The
  // parsed form is thrown away.
  if (auto parsed = parseJson(value); !parsed) return std::unexpected(parsed.error());
  return value;
}

// Each handler copies the shared pointer, so the operations object lives at least as long as any
// of the routes, whatever the caller does with its own copy.
std::vector<ServerRoute> backupTaskRoutes(std::shared_ptr<BackupOperations> operations) {
  auto ops = std::move(operations);
  return {
      {std::string(kBackupPagePrefix),
       [ops](HttpExchange& ex) {
         const std::string id = routeAppID(ex.req, kBackupPagePrefix);
         const std::string token = ex.req.queryValue("token");
         // Checked but not taken, since the script in the page still needs this token for its
         // post. Taking it here would make every backup fail at the last step.
         if (!checkTaskToken(token, {TaskKind::Backup}, id)) return answerText(ex.res, 403, kTaskTokenRefusedText);
         serveTaskPage(ex, backupPageHtml(id, namesOrNone(*ops, id), token));
       }},
      {std::string(kRestorePagePrefix),
       [ops](HttpExchange& ex) {
         const std::string id = routeAppID(ex.req, kRestorePagePrefix);
         const std::string file = safeFileName(ex.req.queryValue("file"));
         const std::string token = ex.req.queryValue("token");
         // The subject covers both the app and the file, so a token issued for one archive cannot
         // open the restore page for another archive of the same app.
         if (!checkTaskToken(token, {TaskKind::Restore}, restoreTaskSubject(id, file)))
           return answerText(ex.res, 403, kTaskTokenRefusedText);
         // The blocked limit is read from the environment for every page served, and each page
         // keeps the value it was given.
         serveTaskPage(ex, restorePageHtml(id, file, namesOrNone(*ops, id), token, restoreBlockedLimitMs()));
       }},
      {std::string(kBackupPayloadPrefix), [ops](HttpExchange& ex) { receiveBackupPayload(ex, *ops); }},
      {std::string(kRestoreDataPrefix), [ops](HttpExchange& ex) { serveRestoreData(ex, *ops); }},
  };
}

}  // namespace quorvel
