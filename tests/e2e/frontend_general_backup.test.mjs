// The general backup and its restore in each of the three modes, from the
// Sistema menu of the real manager window; the chooser of the backup file is the
// host's own, answered through its test channel. The archive is written to a
// downloads folder of the test's own.
import { test } from "node:test";
import assert from "node:assert/strict";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { TEST_CHANNEL_ENV, openHostChannel } from "./lib/host_channel.mjs";
import { click as press, until, waitDialog, withManager } from "./lib/page.mjs";

const call = (driver, name, ...args) => driver.executeScript("return window.quorvel.call(...arguments);", name, ...args);
const appsNow = (driver) => driver.executeScript("return window.quorvel.call('ListApps').then((l) => l.map((a) => [a.id, a.name]).sort());");
const toastNow = (driver) => driver.executeScript("return document.querySelector('#app .toast')?.textContent.trim() || '';");

// Every state the dialog's main button passes through, kept by an observer, so a
// running state that lasts a moment is still seen.
const WATCH_BUTTONS = `window.__seen = [];
  new MutationObserver(() => {
    for (const b of document.querySelectorAll('.dialog-layer .modal-foot .btn-primary, .dialog-layer .modal-close, .dialog-layer input[type=radio]')) {
      const seen = (b.tagName === 'INPUT' ? b.value : b.textContent.trim() || b.className) + (b.disabled ? ' [desligado]' : '');
      if (!window.__seen.includes(seen)) window.__seen.push(seen);
    }
  }).observe(document.body, { childList: true, subtree: true, attributes: true });`;

async function systemMenu(driver, action) {
  await press(driver, '[data-menu="system"]');
  await press(driver, `.app-menubar [data-action="${action}"]`);
}

async function openDetails(driver, id) {
  await press(driver, '.app-toolbar [data-action="go-list"]');
  await until(driver, `return document.querySelector('[data-action="open-details"][data-id="${id}"]');`, `o cartão de ${id}`);
  await press(driver, `[data-action="open-details"][data-id="${id}"]`);
  await until(driver, `return document.querySelector('.details-screen')?.dataset.key === 'screen-details-${id}';`, `os detalhes de ${id}`);
}

test("a general backup made and restored in each mode, the running state shown", { timeout: 280000 }, async () => {
  const downloads = mkdtempSync(path.join(os.tmpdir(), "quorvel-downloads-"));
  const config = mkdtempSync(path.join(os.tmpdir(), "quorvel-config-"));
  try {
    await withManager(async (driver, q) => {
      const host = await openHostChannel(q);
      try {
        await call(driver, "CreateApp", "Alfa", "alfa", "primeiro");
        await call(driver, "CreateApp", "Beta", "beta", "segundo");
        await press(driver, '[data-action="refresh-apps"]');

        // The backup: the intro dialog, its running state, the archive's name in the toast.
        await systemMenu(driver, "general-create-backup");
        await waitDialog(driver, "Backup geral");
        await driver.executeScript(WATCH_BUTTONS);
        await press(driver, '[data-action="confirm-general-backup"]');
        await until(driver, "return !document.querySelector('.dialog-layer');", "o diálogo fechado");
        const archives = readdirSync(downloads).filter((f) => f.endsWith(".zip"));
        assert.equal(archives.length, 1, JSON.stringify(archives));
        const archive = path.join(downloads, archives[0]);
        assert.equal(await toastNow(driver), `Backup geral criado: ${archives[0]}`);
        const seenBackup = await driver.executeScript("return window.__seen;");
        assert.ok(seenBackup.includes("Criando... [desligado]"), JSON.stringify(seenBackup));

        // The catalogue moves on after the backup, and alfa gets a backup and a version of its own after it.
        const alfaDir = path.join(q.dataRoot, "quorvel", "apps", "alfa");
        const laterBackup = path.join(alfaDir, "backup", "alfa_20991231-000000.zip");
        const laterVersion = path.join(alfaDir, "versoes", "v99", "index.html");
        mkdirSync(path.dirname(laterBackup), { recursive: true });
        mkdirSync(path.dirname(laterVersion), { recursive: true });
        writeFileSync(laterBackup, "feito depois do backup geral");
        writeFileSync(laterVersion, "<p>depois</p>");
        const keptLater = () => {
          assert.ok(existsSync(laterBackup) && readFileSync(laterBackup, "utf8") === "feito depois do backup geral", "o backup de alfa feito depois");
          assert.ok(existsSync(laterVersion) && readFileSync(laterVersion, "utf8") === "<p>depois</p>", "a versão de alfa feita depois");
        };
        await call(driver, "UpdateApp", "alfa", "Alfa mudado", "primeiro");
        await call(driver, "DeleteApp", "beta");
        await call(driver, "CreateApp", "Gama", "gama", "terceiro");

        const restore = async (mode) => {
          await systemMenu(driver, "general-restore-backup");
          const chooser = await host.answerFileDialog(archive);
          assert.equal(chooser.title, "Selecionar backup geral do Quorvel");
          await waitDialog(driver, "Restaurar backup geral");
          assert.equal(await driver.executeScript("return document.querySelector('input[name=generalRestoreMode]:checked').value;"), "replace");
          assert.deepEqual(await driver.executeScript("return [...document.querySelectorAll('.restore-modes strong')].map((e) => e.textContent);"),
            ["Apagar apps atuais", "Adicionar ausentes", "Adicionar e sobrescrever"]);
          await press(driver, `input[name="generalRestoreMode"][value="${mode}"]`);
          await until(driver, `return document.querySelector('input[name=generalRestoreMode]:checked').value === '${mode}';`, "o modo escolhido");
          await driver.executeScript(WATCH_BUTTONS);
          await press(driver, '[data-action="confirm-general-restore"]');
          await until(driver, "return !document.querySelector('.dialog-layer');", "o diálogo fechado");
          const seen = await driver.executeScript("return window.__seen;");
          assert.ok(seen.includes("Restaurando... [desligado]"), JSON.stringify(seen));
          assert.ok(seen.includes("modal-close [desligado]"), JSON.stringify(seen));
          assert.ok(seen.includes(`${mode} [desligado]`), JSON.stringify(seen));
          assert.notEqual(await toastNow(driver), "");
        };

        // Only the missing app comes back; the changed one stays as it is. The app on screen stays.
        await openDetails(driver, "alfa");
        await restore("add-missing");
        assert.deepEqual(await appsNow(driver), [["alfa", "Alfa mudado"], ["beta", "Beta"], ["gama", "Gama"]]);
        assert.equal(await driver.executeScript("return document.querySelector('.details-screen')?.dataset.key;"), "screen-details-alfa");

        // The backup's apps overwrite those of the same id; the others stay.
        await restore("merge-overwrite");
        assert.deepEqual(await appsNow(driver), [["alfa", "Alfa"], ["beta", "Beta"], ["gama", "Gama"]]);
        assert.equal(await driver.executeScript("return document.querySelector('.details-head h1').textContent;"), "Alfa");
        keptLater();

        // Replacing removes the app on screen: the manager goes back to the list.
        await openDetails(driver, "gama");
        await restore("replace");
        assert.deepEqual(await appsNow(driver), [["alfa", "Alfa"], ["beta", "Beta"]]);
        await until(driver, "return document.querySelector('.list-screen');", "a lista");
        assert.deepEqual(await driver.executeScript("return [...document.querySelectorAll('.app-card')].map((c) => c.dataset.key).sort();"),
          ["app-alfa", "app-beta"]);
        keptLater();
      } finally {
        host.close();
      }
    }, { env: { ...TEST_CHANNEL_ENV, XDG_DOWNLOAD_DIR: downloads, XDG_CONFIG_HOME: config } });
  } finally {
    rmSync(downloads, { recursive: true, force: true });
    rmSync(config, { recursive: true, force: true });
  }
});
