// The "versoes" and "backup" tabs in the real manager window: versions listed, shown,
// annotated, restored and deleted after a question; a backup made and brought back by
// the task page framed in its dialog, which hears no message but that frame's.
import { test } from "node:test";
import assert from "node:assert/strict";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { By, Key } from "selenium-webdriver";
import { painted, until, windowWith, withManager } from "./lib/page.mjs";
import { TEST_CHANNEL_ENV, openHostChannel } from "./lib/host_channel.mjs";

const press = (driver, css) => driver.executeScript("document.querySelector(arguments[0]).click();", css);
const toastIs = (driver, text) => until(driver, `return document.querySelector('#app .toast')?.textContent.trim() === ${JSON.stringify(text)};`, `o aviso "${text}"`);
const call = (driver, name, ...args) => driver.executeScript("return window.quorvel.call(...arguments);", name, ...args);
const rowNames = (driver, css) => driver.executeScript("return [...document.querySelectorAll(arguments[0])].map((r) => r.querySelector('.row-name').textContent);", css);
const question = (driver) => until(driver, "return document.querySelector('.dialog-layer-confirm .modal-content')?.textContent.trim();", "a pergunta");
const modalTitle = (driver) => driver.executeScript("return document.querySelector('.dialog-layer:not(.dialog-layer-confirm) .modal-title')?.textContent ?? null;");

async function answer(driver, yes) {
  await press(driver, `.dialog-layer-confirm [data-action="${yes ? "confirm-accept" : "confirm-cancel"}"]`);
  await until(driver, "return !document.querySelector('.dialog-layer-confirm');", "a pergunta fechada");
}

async function openTab(driver, id, tab) {
  await press(driver, '[data-action="refresh-apps"]');
  await until(driver, `return document.querySelector('.app-card [data-action="open-details"][data-id="${id}"]');`, "o cartão do app");
  await press(driver, `.app-card [data-action="open-details"][data-id="${id}"]`);
  await until(driver, `return document.querySelector('[data-action="set-tab"][data-tab="${tab}"]');`, "as abas");
  await press(driver, `[data-action="set-tab"][data-tab="${tab}"]`);
}

async function typeInto(driver, id, text) {
  const field = await driver.findElement(By.id(id));
  await field.sendKeys(text);
  return field;
}

test("versions listed, shown, annotated, restored and deleted", { timeout: 280000 }, () => withManager(async (driver, q) => {
  const folder = path.join(q.dataRoot, "quorvel", "apps", "vendas");
  const first = "<!doctype html><title>Primeira</title><p>primeira</p>";
  const second = "<!doctype html><title>Segunda</title><p>segunda</p>";
  await call(driver, "CreateApp", "Controle de Vendas", "vendas", "Pedidos");
  mkdirSync(folder, { recursive: true });
  writeFileSync(path.join(folder, "index.html"), first);
  await openTab(driver, "vendas", "versoes");
  await until(driver, "return document.querySelector('.versions-panel')?.textContent.includes('Nenhuma versão salva');", "a aba sem versões");

  // a pasted source: blanks refused with the dialog kept, then the trimmed text applied
  await press(driver, '[data-action="open-paste-version-source"]');
  await until(driver, "return document.getElementById('versionSourceInput');", "o diálogo de colar");
  assert.match(await driver.executeScript("return document.querySelector('.modal-content').textContent;"), /Cole o conteúdo completo do novo index\.html\. A versão atual será preservada antes da substituição\./);
  assert.equal(await driver.findElement(By.id("versionSourceInput")).getAttribute("placeholder"), "Cole aqui o conteúdo do index.html");
  await typeInto(driver, "versionSourceInput", "   \n  ");
  await press(driver, '[data-action="save-pasted-version-source"]');
  await toastIs(driver, "Cole o código-fonte antes de aplicar a nova versão.");
  assert.equal(await modalTitle(driver), "Colar código-fonte");
  assert.equal(readFileSync(path.join(folder, "index.html"), "utf8"), first);
  const field = await driver.findElement(By.id("versionSourceInput"));
  await field.clear();
  await field.sendKeys(`   ${second}   `);
  await press(driver, '[data-action="save-pasted-version-source"]');
  await toastIs(driver, "Código-fonte aplicado na versão atual.");
  assert.equal(await modalTitle(driver), null);
  assert.equal(readFileSync(path.join(folder, "index.html"), "utf8"), second);
  let listed = await call(driver, "ListVersions", "vendas");
  assert.equal(listed.length, 1);
  const kept = listed[0].name;
  assert.deepEqual(await until(driver, "const r = document.querySelectorAll('.version-row'); return r.length === 1 ? [...r].map((x) => [...x.querySelectorAll('.row-name, .row-meta, .row-note')].map((e) => e.textContent)) : null;", "a versão guardada"),
    [[kept, listed[0].created_at, "Sem observação"]]);

  // the current source, copied (a paste gives it back) and saved through the file dialog
  await press(driver, '[data-action="view-current-version-source"]');
  await until(driver, "return document.querySelector('.source-view-modal');", "o código-fonte atual");
  assert.equal(await driver.executeScript("return document.querySelector('.source-view-modal .modal-content p').textContent;"), "Versão: Versão atual");
  assert.equal(await driver.executeScript("return document.querySelector('.source-view-modal textarea').value;"), second);
  await press(driver, '[data-action="copy-version-source"]');
  await toastIs(driver, "Código-fonte copiado.");
  const outDir = mkdtempSync(path.join(os.tmpdir(), "quorvel-fonte-"));
  const host = await openHostChannel(q);
  try {
    const target = path.join(outDir, "atual.html");
    await press(driver, '[data-action="save-version-source-file"]');
    // The dialog answered as a user would, once it is open (typing into it
    // raced its focus on a loaded machine).
    const dialog = await host.answerFileDialog(target, { title: "Salvar código-fonte da versão atual" });
    assert.equal(dialog.kind, "saveFile");
    await toastIs(driver, `Código-fonte salvo em: ${target}`);
    assert.equal(readFileSync(target, "utf8"), second);
  } finally {
    host.close();
    rmSync(outDir, { recursive: true, force: true });
  }
  await press(driver, '.source-view-modal [data-action="close-modal"]');
  await press(driver, '[data-action="open-paste-version-source"]');
  const pasteInto = await driver.findElement(By.id("versionSourceInput"));
  await pasteInto.click();
  await driver.actions().keyDown(Key.CONTROL).sendKeys("v").keyUp(Key.CONTROL).perform();
  await until(driver, `return document.getElementById('versionSourceInput').value === ${JSON.stringify(second)};`, "a fonte colada");
  await press(driver, '.modal [data-action="close-modal"]');

  // a saved version's source, from its menu
  await press(driver, `[data-menu="version-${kept}"]`);
  await until(driver, `return document.querySelector('[data-menu="version-${kept}"] + .cmenu.open');`, "o menu da versão");
  assert.equal(await driver.executeScript(`return document.querySelector('[data-menu="version-${kept}"]').title;`), "Ações da versão");
  await press(driver, `[data-action="view-version-source"][data-name="${kept}"]`);
  await until(driver, "return document.querySelector('.source-view-modal');", "o código-fonte da versão");
  assert.equal(await driver.executeScript("return document.querySelector('.source-view-modal .modal-content p').textContent;"), `Versão: ${kept}`);
  assert.equal(await driver.executeScript("return document.querySelector('.source-view-modal textarea').value;"), first);
  assert.equal(await driver.executeScript("return document.querySelector('.cmenu.open');"), null);
  await press(driver, '.source-view-modal [data-action="close-modal"]');

  // a note for the version
  await press(driver, `[data-menu="version-${kept}"]`);
  await press(driver, `[data-action="open-version-observation"][data-name="${kept}"]`);
  await until(driver, "return document.getElementById('versionObservationInput');", "o diálogo da observação");
  assert.equal(await modalTitle(driver), "Observação da versão");
  await typeInto(driver, "versionObservationInput", `Antes da${Key.ENTER}segunda página`);
  await press(driver, '[data-action="save-version-observation"]');
  await toastIs(driver, "Observação da versão salva.");
  await until(driver, "return document.querySelector('.version-row .row-note')?.textContent === 'Antes da\\nsegunda página';", "a observação na lista");
  assert.equal((await call(driver, "ListVersions", "vendas"))[0].observation, "Antes da\nsegunda página");

  // restoring asks first: no leaves the page as it was, yes brings the version back
  await press(driver, `[data-action="restore-version"][data-name="${kept}"]`);
  assert.equal(await question(driver), "Restaurar esta versão?");
  await answer(driver, false);
  assert.equal(readFileSync(path.join(folder, "index.html"), "utf8"), second);
  await press(driver, `[data-action="restore-version"][data-name="${kept}"]`);
  await question(driver);
  await answer(driver, true);
  await toastIs(driver, "Versão restaurada com sucesso.");
  assert.equal(readFileSync(path.join(folder, "index.html"), "utf8"), first);
  listed = await call(driver, "ListVersions", "vendas");
  assert.equal(listed.length, 2, "the page restored over was kept too");
  await until(driver, "return document.querySelectorAll('.version-row').length === 2;", "as duas versões");
  assert.deepEqual(await rowNames(driver, ".version-row"), listed.map((v) => v.name));

  // deleting asks first too
  await press(driver, `[data-menu="version-${kept}"]`);
  await press(driver, `[data-action="delete-version"][data-name="${kept}"]`);
  assert.equal(await question(driver), "Apagar esta versão?");
  await answer(driver, false);
  assert.ok(existsSync(path.join(folder, "versoes", kept)));
  await press(driver, `[data-action="delete-version"][data-name="${kept}"]`);
  await question(driver);
  await answer(driver, true);
  await toastIs(driver, "Versão apagada.");
  assert.ok(!existsSync(path.join(folder, "versoes", kept)));
  await until(driver, "return document.querySelectorAll('.version-row').length === 1;", "a versão apagada fora da lista");
  assert.deepEqual(await rowNames(driver, ".version-row"), (await call(driver, "ListVersions", "vendas")).map((v) => v.name));

  // an app with the data server serves index.php, and the paste dialog says so
  await call(driver, "SetAppSkills", "vendas", ["data_server"]);
  await press(driver, '[data-action="go-list"]');
  await openTab(driver, "vendas", "versoes");
  await until(driver, "return document.querySelector('.versions-panel');", "a aba de versões");
  await press(driver, '[data-action="open-paste-version-source"]');
  await until(driver, "return document.getElementById('versionSourceInput');", "o diálogo de colar");
  assert.match(await driver.executeScript("return document.querySelector('.modal-content').textContent;"), /Cole o conteúdo completo do novo index\.php\./);
  assert.equal(await driver.findElement(By.id("versionSourceInput")).getAttribute("placeholder"), "Cole aqui o conteúdo do index.php");
}, { env: TEST_CHANNEL_ENV }));

// The app writes an IndexedDB database; its backup and restore run in the task dialog.
const APP_PAGE = `<!doctype html><meta charset=utf-8><title>Notas</title><h1>Notas</h1>
<script>
let held = null;
function openDb() {
  return new Promise((resolve, reject) => {
    const r = indexedDB.open("notas-db", 1);
    r.onupgradeneeded = () => r.result.createObjectStore("itens", { keyPath: "id" });
    r.onsuccess = () => resolve(r.result);
    r.onerror = () => reject(r.error);
  });
}
window.writeNotes = async () => {
  const db = await openDb();
  const tx = db.transaction("itens", "readwrite");
  tx.objectStore("itens").put({ id: 1, titulo: "Comprar pão" });
  tx.objectStore("itens").put({ id: 2, titulo: "Ligar para Ana" });
  await new Promise((resolve, reject) => { tx.oncomplete = resolve; tx.onerror = () => reject(tx.error); });
  db.close();
};
window.readNotes = async () => {
  const db = await openDb();
  const r = db.transaction("itens").objectStore("itens").getAll();
  const all = await new Promise((resolve) => { r.onsuccess = () => resolve(r.result); });
  db.close();
  return all.map((x) => x.titulo);
};
window.dropNotes = () => new Promise((resolve, reject) => {
  const r = indexedDB.deleteDatabase("notas-db");
  r.onsuccess = () => resolve(true);
  r.onerror = () => reject(r.error);
});
window.holdNotes = async () => { held = await openDb(); held.onversionchange = null; return true; };
window.releaseNotes = () => { if (held) held.close(); held = null; return true; };
</script>`;

// Stands in for a task page: tells its parent a restore went well.
const POSTER = `<!doctype html><meta charset=utf-8><title>falsa</title><script>
parent.postMessage({ source: "quorvel-task", task: "restore", ok: true, appID: "notas", backupName: "falso.zip" }, "*");
</script>`;

async function inApp(driver, script) {
  await windowWith(driver, ".viewer-shell .viewer-frame", "a janela do app");
  await driver.switchTo().frame(driver.findElement(By.css(".viewer-frame")));
  try {
    const r = await driver.executeAsyncScript(`const done = arguments[arguments.length - 1];
      Promise.resolve().then(() => ${script}).then((v) => done({ ok: true, v }), (e) => done({ ok: false, v: String(e) }));`);
    assert.equal(r.ok, true, r.v);
    return r.v;
  } finally {
    await driver.switchTo().defaultContent();
  }
}

const manager = (driver) => windowWith(driver, ".app-menubar", "o gerenciador");

test("a backup made and restored through the task dialog", { timeout: 280000 }, () => withManager(async (driver, q) => {
  const folder = path.join(q.dataRoot, "quorvel", "apps", "notas");
  await call(driver, "CreateApp", "Notas", "notas", "");
  mkdirSync(folder, { recursive: true });
  writeFileSync(path.join(folder, "index.html"), APP_PAGE);
  writeFileSync(path.join(folder, "falsa.html"), POSTER);
  q.launch(["--open-app", "notas"]);
  await windowWith(driver, ".viewer-shell .viewer-frame", "a janela do app", 60000);
  await inApp(driver, "window.writeNotes()");

  await manager(driver);
  await openTab(driver, "notas", "backup");
  await until(driver, "return document.querySelector('.backups-panel')?.textContent.includes('Nenhum backup encontrado');", "a aba sem backups");
  // A small backup can finish and close its dialog between two polls, so the
  // frame is recorded as it appears.
  await driver.executeScript(`
    window.__taskFrames = [];
    new MutationObserver(() => {
      const f = document.querySelector('.task-modal iframe.task-frame');
      if (f && !window.__taskFrames.includes(f.title)) window.__taskFrames.push(f.title);
    }).observe(document.body, { childList: true, subtree: true, attributes: true, attributeFilter: ["title"] });`);
  await press(driver, '[data-action="create-backup"]');
  assert.equal(await until(driver, "return window.__taskFrames[0];", "o quadro da tarefa"), "Criar backup");
  const made = await until(driver, "const t = document.querySelector('#app .toast')?.textContent.trim() || ''; return t.startsWith('Backup criado: ') ? t.slice(15) : '';", "o backup criado", 60000);
  assert.equal(await driver.executeScript("return document.querySelector('.task-modal');"), null);
  assert.deepEqual(readdirSync(path.join(folder, "backup")), [made]);
  const [info] = await call(driver, "ListBackups", "notas");
  assert.equal(info.name, made);
  const size = info.size_bytes < 1024 ? `${info.size_bytes} B` : `${(info.size_bytes / 1024).toFixed(1)} KB`;
  assert.deepEqual(await until(driver, "const r = document.querySelectorAll('.backup-row'); return r.length ? [...r].map((x) => x.querySelector('.row-meta').textContent) : null;", "o backup na lista"),
    [`${info.created_at} · ${size}`]);
  assert.deepEqual(await rowNames(driver, ".backup-row"), [made]);

  // The data is lost; a restore asks first, then waits in its dialog while the app holds
  // the database. Meanwhile pages that are not its frame claim to have finished.
  await inApp(driver, "window.dropNotes()");
  await inApp(driver, "window.holdNotes()");
  await manager(driver);
  await press(driver, `[data-action="restore-backup"][data-name="${made}"]`);
  assert.equal(await question(driver), "Restaurar este backup?");
  await answer(driver, false);
  assert.equal(await driver.executeScript("return document.querySelector('.task-modal');"), null);
  await press(driver, `[data-action="restore-backup"][data-name="${made}"]`);
  await question(driver);
  await answer(driver, true);
  assert.equal(await until(driver, "return document.querySelector('.task-modal iframe.task-frame')?.title;", "o quadro da restauração"), "Restaurar backup");
  await driver.switchTo().frame(driver.findElement(By.css("iframe.task-frame")));
  await until(driver, "return document.getElementById('status')?.textContent.includes('Feche a janela do aplicativo');", "o aviso do banco aberto", 30000);
  await driver.switchTo().defaultContent();
  if (await driver.executeScript("return document.querySelector('#app .toast');")) await press(driver, '[data-action="dismiss-toast"]');
  await until(driver, "return !document.querySelector('#app .toast');", "sem aviso");
  await driver.executeScript(`
    window.__heard = [];
    window.addEventListener("message", (e) => window.__heard.push(e.origin));
    for (const src of arguments[0]) {
      const f = document.createElement("iframe");
      f.className = "e2e-poster";
      f.src = src;
      document.body.appendChild(f);
    }`, [`http://localhost:${q.serverPort}/apps/notas/falsa.html`, `http://127.0.0.1:${q.serverPort}/apps/notas/falsa.html`]);
  await until(driver, "return window.__heard.length >= 2;", "as mensagens falsas");
  // The dialog heard them first (its listener came before ours); what it drew from them is drawn by now.
  await painted(driver);
  assert.equal(await modalTitle(driver), "Restaurar backup", "the dialog stays open");
  assert.equal(await driver.executeScript("return document.querySelector('#app .toast')?.textContent ?? '';"), "");

  await inApp(driver, "window.releaseNotes()");
  await manager(driver);
  await toastIs(driver, "Backup restaurado com sucesso.");
  assert.equal(await driver.executeScript("return document.querySelector('.task-modal');"), null);
  assert.deepEqual(await inApp(driver, "window.readNotes()"), ["Comprar pão", "Ligar para Ana"]);

  // deleting the backup asks first
  await manager(driver);
  await press(driver, `[data-action="delete-backup"][data-name="${made}"]`);
  assert.equal(await question(driver), "Apagar este backup?");
  await answer(driver, true);
  await until(driver, "return document.querySelector('.backups-panel')?.textContent.includes('Nenhum backup encontrado');", "a lista sem o backup");
  assert.deepEqual(readdirSync(path.join(folder, "backup")), []);
}));
