// Files chosen in the real manager window (the host's chooser, answered through its
// test channel): a wrong file is refused in Portuguese as soon as it is chosen, by the
// import and by the general restore alike, and a general restore that overwrites the
// app on screen brings its form up to date.
import { test } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { TEST_CHANNEL_ENV, openHostChannel } from "./lib/host_channel.mjs";
import { zipOf } from "./lib/zip.mjs";
import { click as press, dialogTitle, fieldValue, painted, retype, until, waitDialog, waitToast, withManager } from "./lib/page.mjs";

const call = (driver, name, ...args) => driver.executeScript("return window.quorvel.call(...arguments);", name, ...args);
const NOT_A_ZIP = "o arquivo selecionado não é um ZIP válido: Not a zip archive";

async function systemMenu(driver, action) {
  await press(driver, '[data-menu="system"]');
  await press(driver, `.app-menubar [data-action="${action}"]`);
}

// The toast of a refusal, with no dialog opened for the file.
async function refused(driver, text) {
  await waitToast(driver, text);
  // A dialog would come with the answer that brought the toast: drawn by the next frames.
  await painted(driver);
  assert.equal(await dialogTitle(driver), "", `no dialog after "${text}"`);
  await press(driver, '[data-action="dismiss-toast"]');
  await until(driver, "return !document.querySelector('#app .toast');", "o aviso fechado");
}

test("wrong files refused when chosen; a general restore over the app on screen refreshes its form", { timeout: 280000 }, async () => {
  const dir = mkdtempSync(path.join(os.tmpdir(), "quorvel-chosen-"));
  const downloads = mkdtempSync(path.join(os.tmpdir(), "quorvel-downloads-"));
  const config = mkdtempSync(path.join(os.tmpdir(), "quorvel-config-"));
  const broken = path.join(dir, "quebrado.zip");
  const plain = path.join(dir, "sem-metadados.zip");
  writeFileSync(broken, "isto não é um arquivo ZIP\n");
  writeFileSync(plain, zipOf({ "index.html": "<p>só uma página</p>" }));
  try {
    await withManager(async (driver, q) => {
      const host = await openHostChannel(q);
      try {
        // The import refuses a file that is not a ZIP in the user's words, the cause after them.
        await press(driver, '[data-menu="new-app"]');
        await press(driver, '.app-toolbar [data-action="new-app-import"]');
        await host.answerFileDialog(broken);
        await refused(driver, NOT_A_ZIP);

        // The general restore checks the file as it is chosen, before any mode is asked.
        for (const [file, text] of [[plain, "backup geral inválido: metadados não encontrados"], [broken, NOT_A_ZIP]]) {
          await systemMenu(driver, "general-restore-backup");
          await host.answerFileDialog(file);
          await refused(driver, text);
        }

        // A real backup, then the app changed and edited on screen without saving.
        await call(driver, "CreateApp", "Alfa", "alfa", "primeiro");
        await systemMenu(driver, "general-create-backup");
        await waitDialog(driver, "Backup geral");
        await press(driver, '[data-action="confirm-general-backup"]');
        await until(driver, "return !document.querySelector('.dialog-layer');", "o backup feito", 60000);
        const [archive] = readdirSync(downloads).filter((f) => f.endsWith(".zip"));
        assert.ok(archive, "the general backup");
        await call(driver, "UpdateApp", "alfa", "Alfa mudado", "segundo");
        await press(driver, '[data-action="refresh-apps"]');
        await until(driver, "return document.querySelector('[data-action=\"open-details\"][data-id=\"alfa\"]');", "o cartão de alfa");
        await press(driver, '[data-action="open-details"][data-id="alfa"]');
        await until(driver, "return document.getElementById('appName')?.value === 'Alfa mudado';", "o formulário de alfa");

        const restore = async (mode) => {
          await systemMenu(driver, "general-restore-backup");
          await host.answerFileDialog(path.join(downloads, archive));
          await waitDialog(driver, "Restaurar backup geral");
          await press(driver, `input[name="generalRestoreMode"][value="${mode}"]`);
          await until(driver, `return document.querySelector('input[name=generalRestoreMode]:checked').value === '${mode}';`, "o modo");
          await press(driver, '[data-action="confirm-general-restore"]');
          await until(driver, "return !document.querySelector('.dialog-layer') && document.querySelector('#app .toast');", "a restauração feita", 60000);
        };

        // Adding the missing apps leaves alfa and what is typed in its form alone.
        await retype(driver, "#appName", "Alfa digitado");
        await restore("add-missing");
        assert.deepEqual([await fieldValue(driver, "#appName"), await fieldValue(driver, "#appDescription")], ["Alfa digitado", "segundo"]);

        // Overwriting brings the backup's values into the form too: "Salvar" keeps them.
        await restore("merge-overwrite");
        assert.equal(await driver.executeScript("return document.querySelector('.details-head h1').textContent;"), "Alfa");
        assert.deepEqual([await fieldValue(driver, "#appName"), await fieldValue(driver, "#appDescription")], ["Alfa", "primeiro"]);
        await press(driver, '[data-action="save-app"]');
        await waitDialog(driver, "App atualizado");
        const listed = await call(driver, "ListApps");
        assert.deepEqual(listed.map((a) => [a.id, a.name, a.description]), [["alfa", "Alfa", "primeiro"]]);
      } finally {
        host.close();
      }
    }, { env: { ...TEST_CHANNEL_ENV, XDG_DOWNLOAD_DIR: downloads, XDG_CONFIG_HOME: config } });
  } finally {
    for (const d of [dir, downloads, config]) rmSync(d, { recursive: true, force: true });
  }
});
