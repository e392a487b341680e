// Per-app backup and restore through the task pages: the app's own window writes
// its IndexedDB, a task page framed in the manager (another process, the same web
// host and so the same web storage) exports it into the archive and later brings
// it back; a restore that the app's open window holds up says so and goes on once
// the window lets go, or gives up after its time limit.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { mkdirSync, readdirSync, writeFileSync } from "node:fs";
import path from "node:path";
import { By } from "selenium-webdriver";
import { startQuorvel } from "./lib/quorvel.mjs";
import { poll, until, windowWith } from "./lib/page.mjs";

const exe = process.env.QUORVEL_EXE;

// One database with a store keyed by its values and one keyed outside them.
const APP_PAGE = `<!doctype html><meta charset=utf-8><title>Notas</title><h1>Notas</h1>
<script>
const DB_NAME = "notas-db";
let held = null;
function openDb() {
  return new Promise((resolve, reject) => {
    const r = indexedDB.open(DB_NAME, 3);
    r.onupgradeneeded = () => {
      const db = r.result;
      const itens = db.createObjectStore("itens", { keyPath: "id" });
      itens.createIndex("por_titulo", "titulo", { unique: false });
      db.createObjectStore("avulsos");
    };
    r.onsuccess = () => resolve(r.result);
    r.onerror = () => reject(r.error);
  });
}
function done(tx) { return new Promise((resolve, reject) => { tx.oncomplete = resolve; tx.onerror = () => reject(tx.error); }); }
window.writeNotes = async () => {
  const db = await openDb();
  const tx = db.transaction(["itens", "avulsos"], "readwrite");
  tx.objectStore("itens").put({ id: 1, titulo: "Comprar pão", feito: false });
  tx.objectStore("itens").put({ id: 2, titulo: "Ligar para Ana", feito: true });
  tx.objectStore("avulsos").put({ texto: "fora da chave" }, "chave-a");
  await done(tx);
  db.close();
};
window.readNotes = async () => {
  const db = await openDb();
  const tx = db.transaction(["itens", "avulsos"], "readonly");
  const get = (r) => new Promise((resolve) => { r.onsuccess = () => resolve(r.result); });
  const out = {
    version: db.version,
    itens: await get(tx.objectStore("itens").getAll()),
    avulsos: await get(tx.objectStore("avulsos").get("chave-a")),
    indexes: [...tx.objectStore("itens").indexNames],
  };
  db.close();
  return out;
};
window.dropNotes = () => new Promise((resolve, reject) => {
  const r = indexedDB.deleteDatabase(DB_NAME);
  r.onsuccess = () => resolve(true);
  r.onerror = () => reject(r.error);
});
// Whether the database exists, leaving none behind (an aborted first upgrade).
window.notesExist = () => new Promise((resolve) => {
  let created = false;
  const r = indexedDB.open(DB_NAME);
  r.onupgradeneeded = (e) => { if (e.oldVersion === 0) { created = true; r.transaction.abort(); } };
  r.onsuccess = () => { r.result.close(); resolve(!created); };
  r.onerror = (e) => { e.preventDefault(); resolve(false); };
});
// Keeps a connection open that ignores version changes, as a careless app would.
window.holdNotes = async () => { held = await openDb(); held.onversionchange = null; return true; };
window.releaseNotes = () => { if (held) held.close(); held = null; return true; };
</script>`;

const run = (driver, script) =>
  driver.executeAsyncScript(`const done = arguments[arguments.length - 1];
    Promise.resolve().then(() => ${script}).then((v) => done({ ok: true, v }), (e) => done({ ok: false, v: String(e) }));`);

async function inApp(driver, script) {
  await windowWith(driver, ".viewer-shell .viewer-frame", "a janela do app");
  await driver.switchTo().frame(driver.findElement(By.css(".viewer-frame")));
  try {
    const r = await run(driver, script);
    assert.equal(r.ok, true, r.v);
    return r.v;
  } finally {
    await driver.switchTo().defaultContent();
  }
}

// Frames the task page in the manager, as its task dialog does, and gives the
// message it posts to the manager's window.
async function runTaskInManager(driver, address, { whileRunning } = {}) {
  await windowWith(driver, ".app-menubar", "o gerenciador");
  await driver.executeScript(`
    window.__taskMessages = [];
    if (!window.__listening) {
      window.addEventListener("message", (e) => window.__taskMessages.push({ origin: e.origin, data: e.data }));
      window.__listening = true;
    }
    document.querySelector("iframe.e2e-task")?.remove();
    const f = document.createElement("iframe");
    f.className = "e2e-task";
    f.src = arguments[0];
    f.style.cssText = "position:fixed;right:0;bottom:0;width:560px;height:240px;z-index:99999;background:#fff";
    document.body.appendChild(f);`, address);
  if (whileRunning) await whileRunning();
  await windowWith(driver, ".app-menubar", "o gerenciador");
  return until(driver, "return window.__taskMessages.length ? window.__taskMessages[0] : null;", "a mensagem da página de tarefa", 60000);
}

async function taskStatus(driver) {
  await windowWith(driver, ".app-menubar", "o gerenciador");
  await driver.switchTo().frame(driver.findElement(By.css("iframe.e2e-task")));
  try {
    return await driver.executeScript("const s = document.getElementById('status'); return s ? [s.textContent, s.className] : null;");
  } finally {
    await driver.switchTo().defaultContent();
  }
}

// The manager with the app "notas" (its page and any further files) and the app's own window.
async function openNotes(q, files = {}) {
  const driver = await q.attach();
  await windowWith(driver, ".app-shell", "o gerenciador", 60000);
  await driver.executeScript("return window.quorvel.call('CreateApp', 'Notas', 'notas', '');");
  const folder = path.join(q.dataRoot, "quorvel", "apps", "notas");
  mkdirSync(folder, { recursive: true });
  writeFileSync(path.join(folder, "index.html"), APP_PAGE);
  for (const [name, text] of Object.entries(files)) writeFileSync(path.join(folder, name), text);
  q.launch(["--open-app", "notas"]);
  await windowWith(driver, ".viewer-shell .viewer-frame", "a janela do app", 60000);
  return { driver, folder };
}

test("a backup framed in the manager holds what the app window wrote, and a restore brings it back", { timeout: 280000 }, async () => {
  const q = await startQuorvel({ exe, args: [] });
  try {
    const { driver, folder } = await openNotes(q, { "leia.txt": "arquivo do app" });
    await inApp(driver, "window.writeNotes()");
    const written = await inApp(driver, "window.readNotes()");
    assert.equal(written.itens.length, 2);

    // The backup page, in the manager's window, reads the app window's database.
    await windowWith(driver, ".app-menubar", "o gerenciador");
    const backupAddress = await driver.executeScript("return window.quorvel.call('RunIndexedDBBackup', 'notas');");
    assert.match(backupAddress, new RegExp(`^http://127\\.0\\.0\\.1:${q.serverPort}/__quorvel__/backup/notas\\?token=[0-9a-f]{64}$`));
    const backup = await runTaskInManager(driver, backupAddress);
    assert.equal(backup.origin, `http://127.0.0.1:${q.serverPort}`);
    assert.equal(backup.data.source, "quorvel-task");
    assert.equal(backup.data.task, "backup");
    assert.equal(backup.data.ok, true, backup.data.message);
    assert.equal(backup.data.appID, "notas");
    assert.match(backup.data.backupName, /^notas_\d{4}-\d\d-\d\d-\d\d-\d\d\.zip$/);
    assert.deepEqual(await taskStatus(driver), [`Backup criado: ${backup.data.backupName}`, "ok"]);

    const archive = path.join(folder, "backup", backup.data.backupName);
    const listing = spawnSync("unzip", ["-Z1", archive], { encoding: "utf8" });
    assert.equal(listing.status, 0, listing.stderr);
    assert.deepEqual(listing.stdout.trim().split("\n"), ["app/index.html", "app/leia.txt", "quorvel-backup.json", "indexeddb-export.json"]);
    const exported = JSON.parse(spawnSync("unzip", ["-p", archive, "indexeddb-export.json"], { encoding: "utf8" }).stdout);
    assert.deepEqual(Object.keys(exported), ["appID", "exportedAt", "database_names", "databases"]);
    assert.deepEqual(exported.database_names, ["notas-db", "notas__main"]);
    assert.equal(exported.databases.length, 1);
    const [saved] = exported.databases;
    assert.equal(saved.name, "notas-db");
    assert.equal(saved.version, 3);
    const itens = saved.stores.find((s) => s.name === "itens");
    assert.deepEqual(itens.records.map((r) => r.value.titulo), ["Comprar pão", "Ligar para Ana"]);
    assert.deepEqual(itens.indexes, [{ name: "por_titulo", keyPath: "titulo", unique: false, multiEntry: false }]);
    const avulsos = saved.stores.find((s) => s.name === "avulsos");
    assert.equal(avulsos.keyPath, null);
    assert.deepEqual(avulsos.records, [{ key: "chave-a", value: { texto: "fora da chave" } }]);
    assert.deepEqual(await driver.executeScript("return window.quorvel.call('ListBackups', 'notas').then((l) => l.map((b) => b.name));"), [backup.data.backupName]);

    // A page of another origin (localhost is not the apps' 127.0.0.1) may not frame a task page.
    // The framing page says when its frame has loaded (a document's scripts run
    // before its load: a task page let in would have begun by then) and passes
    // on anything the frame tells it, which the manager keeps to the end.
    writeFileSync(path.join(folder, "moldura.html"),
      `<!doctype html><meta charset=utf-8><iframe src="${backupAddress}"></iframe><script>
      const frame = document.querySelector("iframe");
      frame.addEventListener("load", () => parent.postMessage("carregada", "*"));
      addEventListener("message", (e) => { if (e.source === frame.contentWindow) parent.postMessage({ relayed: e.data }, "*"); });
      </script>`);
    await driver.executeScript(`window.__relayed = [];
      window.addEventListener("message", (e) => { if (e.data && e.data.relayed !== undefined) window.__relayed.push(e.data.relayed); });`);
    const framer = await runTaskInManager(driver, `http://localhost:${q.serverPort}/apps/notas/moldura.html`);
    assert.equal(framer.data, "carregada");
    assert.deepEqual(readdirSync(path.join(folder, "backup")), [backup.data.backupName]);

    // The database is gone; the restore page brings its records back.
    await inApp(driver, "window.dropNotes()");
    assert.equal(await inApp(driver, "window.notesExist()"), false);
    assert.equal(await inApp(driver, "window.notesExist()"), false);
    await windowWith(driver, ".app-menubar", "o gerenciador");
    // Each run of a task page takes an address of its own: its token is used once.
    const restoreAddressOf = async () => {
      await windowWith(driver, ".app-menubar", "o gerenciador");
      return driver.executeScript("return window.quorvel.call('RestoreBackup', 'notas', arguments[0]);", backup.data.backupName);
    };
    const restoreAddress = await restoreAddressOf();
    assert.match(restoreAddress, new RegExp(`^http://127\\.0\\.0\\.1:${q.serverPort}/__quorvel__/restore/notas\\?file=${backup.data.backupName.replaceAll(".", "\\.")}&token=[0-9a-f]{64}$`));
    const restored = await runTaskInManager(driver, restoreAddress);
    assert.deepEqual(restored.data, { source: "quorvel-task", task: "restore", ok: true, appID: "notas", backupName: backup.data.backupName });
    assert.deepEqual(await taskStatus(driver), ["Dados restaurados. Você já pode abrir o aplicativo.", "ok"]);
    assert.deepEqual(await inApp(driver, "window.readNotes()"), written);

    // An app window holding the database open: the page says so, waits, and
    // finishes once the window lets go.
    await inApp(driver, "window.holdNotes()");
    const heldUp = await runTaskInManager(driver, await restoreAddressOf(), {
      whileRunning: async () => {
        await windowWith(driver, ".app-menubar", "o gerenciador");
        await driver.switchTo().frame(driver.findElement(By.css("iframe.e2e-task")));
        await until(driver, "return document.getElementById('status')?.textContent.includes('Feche a janela do aplicativo');", "o aviso do banco aberto", 30000);
        await driver.switchTo().defaultContent();
        await inApp(driver, "window.releaseNotes()");
      },
    });
    assert.equal(heldUp.data.ok, true, heldUp.data.message);
    assert.deepEqual(await inApp(driver, "window.readNotes()"), written);

    // The task page framed by the other origin never ran: it told nothing all along.
    await windowWith(driver, ".app-menubar", "o gerenciador");
    assert.deepEqual(await driver.executeScript("return window.__relayed;"), []);
    assert.ok(readdirSync(path.join(folder, "backup")).every((n) => n === backup.data.backupName || n.includes("antes-da-restauracao")),
      readdirSync(path.join(folder, "backup")).join(", "));
  } finally {
    await q.stop();
  }
});

// The limit is the program's setting: short here, so the test does not wait out the default.
const BLOCKED_LIMIT_MS = 1500;

test("a restore that an app window never lets go gives up after its time limit", { timeout: 280000 }, async () => {
  const q = await startQuorvel({ exe, args: [], env: { QUORVEL_RESTORE_BLOCKED_LIMIT_MS: String(BLOCKED_LIMIT_MS) } });
  try {
    const { driver } = await openNotes(q);
    await inApp(driver, "window.writeNotes()");
    await windowWith(driver, ".app-menubar", "o gerenciador");
    const backup = await runTaskInManager(driver, await driver.executeScript("return window.quorvel.call('RunIndexedDBBackup', 'notas');"));
    assert.equal(backup.data.ok, true, backup.data.message);
    await inApp(driver, "window.holdNotes()");
    await windowWith(driver, ".app-menubar", "o gerenciador");
    const address = await driver.executeScript("return window.quorvel.call('RestoreBackup', 'notas', arguments[0]);", backup.data.backupName);
    const started = performance.now();
    const gaveUp = await runTaskInManager(driver, address);
    assert.equal(gaveUp.data.ok, false);
    assert.equal(gaveUp.data.task, "restore");
    assert.equal(gaveUp.data.backupName, backup.data.backupName);
    assert.match(gaveUp.data.message, /^o banco notas-db continua aberto na janela do aplicativo/);
    assert.ok(performance.now() - started >= BLOCKED_LIMIT_MS, "waited for the time limit");
    const [shown, tone] = await taskStatus(driver);
    assert.equal(shown, `Falha na restauração: ${gaveUp.data.message}`);
    assert.equal(tone, "fail");
    await inApp(driver, "window.releaseNotes()");
    // The restore gave up: the app keeps what it held.
    assert.equal((await inApp(driver, "window.readNotes()")).itens.length, 2);
  } finally {
    await q.stop();
  }
});

// All apps share one origin: an app imported from another app's backup restores
// databases of the same names. What they held is first saved as a backup of the
// imported app, so nothing the original app wrote after its backup is lost.
test("a restore saves the databases it replaces, as a backup of the app it restores", { timeout: 280000 }, async () => {
  const q = await startQuorvel({ exe, args: [] });
  try {
    const { driver, folder } = await openNotes(q);
    await inApp(driver, "window.writeNotes()");

    await windowWith(driver, ".app-menubar", "o gerenciador");
    const backup = await runTaskInManager(driver, await driver.executeScript("return window.quorvel.call('RunIndexedDBBackup', 'notas');"));
    assert.equal(backup.data.ok, true, backup.data.message);
    const archive = path.join(folder, "backup", backup.data.backupName);

    // A note written after the backup.
    await inApp(driver, `openDb().then((db) => new Promise((resolve, reject) => {
      const tx = db.transaction("itens", "readwrite");
      tx.objectStore("itens").put({ id: 3, titulo: "Nota depois do backup", feito: false });
      tx.oncomplete = () => { db.close(); resolve(true); };
      tx.onerror = () => reject(tx.error);
    }))`);

    await windowWith(driver, ".app-menubar", "o gerenciador");
    const imported = await driver.executeScript("return window.quorvel.call('ImportNewAppFile', arguments[0], 'Notas 2', 'notas-2', '');", archive);
    assert.equal(imported.app_id, "notas-2");
    const restored = await runTaskInManager(driver, imported.restore_url);
    assert.equal(restored.data.ok, true, restored.data.message);

    const savedDir = path.join(q.dataRoot, "quorvel", "apps", "notas-2", "backup");
    const safety = readdirSync(savedDir).filter((n) => n.includes("antes-da-restauracao"));
    assert.equal(safety.length, 1, readdirSync(savedDir).join(", "));
    assert.match(safety[0], /^notas-2_\d{4}-\d\d-\d\d-\d\d-\d\d_antes-da-restauracao\.zip$/);
    const status = `Dados restaurados. Você já pode abrir o aplicativo. Os dados que estavam no navegador foram salvos antes no backup ${safety[0]}.`;
    assert.deepEqual(await taskStatus(driver), [status, "ok"]);
    assert.equal(restored.data.message, status);
    assert.deepEqual((await driver.executeScript("return window.quorvel.call('ListBackups', 'notas-2');")).map((b) => b.name).includes(safety[0]), true);

    const kept = JSON.parse(spawnSync("unzip", ["-p", path.join(savedDir, safety[0]), "indexeddb-export.json"], { encoding: "utf8", maxBuffer: 1 << 24 }).stdout);
    assert.deepEqual(kept.database_names, ["notas-db"]);
    const itens = kept.databases[0].stores.find((s) => s.name === "itens");
    assert.deepEqual(itens.records.map((r) => r.value.titulo), ["Comprar pão", "Ligar para Ana", "Nota depois do backup"]);
    // The restore itself put the backup's two notes in place.
    assert.equal((await inApp(driver, "window.readNotes()")).itens.length, 2);
  } finally {
    await q.stop();
  }
});

// Whether the app window's page is a fresh load (no mark) that shows `count` notes.
async function appPageShows(driver, count) {
  await windowWith(driver, ".viewer-shell .viewer-frame", "a janela do app");
  await driver.switchTo().frame(driver.findElement(By.css(".viewer-frame")));
  try {
    return await driver.executeScript("return window.__mark === undefined && document.body?.dataset.count === arguments[0];", String(count));
  } catch {
    return false;  // the page is being loaded again
  } finally {
    await driver.switchTo().defaultContent();
  }
}

function waitAppPage(driver, count, what) {
  return poll(() => appPageShows(driver, count), `a página do app recarregada com ${count} notas (${what})`, { ms: 60000, every: 300 });
}

// A page that shows what it read when it loaded.
const LISTING_PAGE = APP_PAGE.replace("</script>", `window.addEventListener("load", async () => {
  document.body.dataset.count = String((await window.readNotes()).itens.length);
});
</script>`);

test("after a restore every window of the app loads its page again", { timeout: 280000 }, async () => {
  const q = await startQuorvel({ exe, args: [] });
  try {
    const { driver } = await openNotes(q, { "index.html": LISTING_PAGE });
    await inApp(driver, "window.writeNotes()");
    await windowWith(driver, ".app-menubar", "o gerenciador");
    const backup = await runTaskInManager(driver, await driver.executeScript("return window.quorvel.call('RunIndexedDBBackup', 'notas');"));
    assert.equal(backup.data.ok, true, backup.data.message);

    // The page holds a third note in memory, and a mark that a reload drops.
    const marked = `openDb().then((db) => new Promise((resolve) => {
      const tx = db.transaction("itens", "readwrite");
      tx.objectStore("itens").put({ id: 3, titulo: "Só na memória", feito: false });
      tx.oncomplete = () => { db.close(); document.body.dataset.count = "3"; window.__mark = 1; resolve(true); };
    }))`;
    await inApp(driver, marked);
    assert.equal(await appPageShows(driver, 3), false);

    // Restored from the app window's own menu.
    await windowWith(driver, ".viewer-shell .viewer-frame", "a janela do app");
    await driver.findElement(By.css('[data-menu="viewer-file"]')).click();
    await until(driver, "return document.querySelector('[data-action=\"viewer-restore-backup\"]');", "o menu Arquivo");
    await driver.findElement(By.css('[data-action="viewer-restore-backup"]')).click();
    const row = `[data-action="distributed-confirm-restore-backup"][data-name="${backup.data.backupName}"]`;
    await until(driver, `return document.querySelector('${row}');`, "o backup na lista");
    await driver.findElement(By.css(row)).click();
    await until(driver, "return document.querySelector('[data-action=\"confirm-accept\"]');", "a confirmação");
    await driver.findElement(By.css('[data-action="confirm-accept"]')).click();
    await waitAppPage(driver, 2, "restauração pelo menu do app");

    // A version restored in the manager, another process: the app window reloads too.
    await inApp(driver, marked);
    await windowWith(driver, ".app-menubar", "o gerenciador");
    const versions = await driver.executeScript("return window.quorvel.call('ListVersions', 'notas');");
    assert.ok(versions.length > 0);
    await driver.executeScript("return window.quorvel.call('RestoreVersion', 'notas', arguments[0]);", versions[0].name);
    await waitAppPage(driver, 3, "versão restaurada no gerenciador");
  } finally {
    await q.stop();
  }
});
