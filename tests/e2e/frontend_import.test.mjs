// Apps brought in from files in the real manager window: the file chooser is the
// host's own, answered through its test channel; each import ends on the new
// app's details, a backup finishes in the restore page framed in the manager.
import { test } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { TEST_CHANNEL_ENV, openHostChannel } from "./lib/host_channel.mjs";
import { zipOf } from "./lib/zip.mjs";
import {
  click as press, dialogTitle, fieldValue as value, retype, until, waitDialog, waitToast, withManager,
} from "./lib/page.mjs";

const header = (name, id, description) => `<!--\n#name: ${name}\n#id_app: ${id}\n#description: ${description}\n-->\n`;
const page = (title) => `<!doctype html><meta charset=utf-8><title>${title}</title><h1>${title}</h1>\n`;

const source = (driver, id) => driver.executeScript("return window.quorvel.call('GetVersionSource', arguments[0], '');", id);
const appIDs = (driver) => driver.executeScript("return window.quorvel.call('ListApps').then((l) => l.map((a) => a.id).sort());");

// The toolbar's "Novo app" -> "Importar de um arquivo", answered with file.
async function importFromToolbar(driver, host, file) {
  await press(driver, '[data-menu="new-app"]');
  await press(driver, '.app-toolbar [data-action="new-app-import"]');
  const d = await host.answerFileDialog(file);
  assert.equal(d.title, "Selecionar arquivo para importar");
}

test("apps imported from an HTML page, a ZIP and a backup, and a file over the current app", { timeout: 240000 }, async () => {
  const dir = mkdtempSync(path.join(os.tmpdir(), "quorvel-import-"));
  const files = {
    notas: path.join(dir, "notas.html"),
    caixa: path.join(dir, "caixa_da-loja.html"),
    bare: path.join(dir, ".html"),
    painel: path.join(dir, "painel-vendas.zip"),
    diario: path.join(dir, "diario-backup.zip"),
    notasV2: path.join(dir, "notas-v2.html"),
  };
  writeFileSync(files.notas, header("Notas", "notas", "Minhas notas") + page("Notas v1"));
  writeFileSync(files.caixa, page("Caixa"));
  writeFileSync(files.bare, page("Sem nome"));
  writeFileSync(files.painel, zipOf({ "site/index.html": page("Painel"), "site/estilo.css": "h1{color:red}" }));
  writeFileSync(files.diario, zipOf({
    "quorvel-backup.json": JSON.stringify({ app_id: "diario" }),
    "indexeddb-export.json": JSON.stringify({ databases: [] }),
    "app/index.html": header("Diário", "diario", "Um diário") + page("Diário"),
  }));
  writeFileSync(files.notasV2, page("Notas v2"));
  try {
    await withManager(async (driver, q) => {
      const host = await openHostChannel(q);
      try {
        // The welcome panel's button: a page whose header names it is imported without questions.
        await press(driver, '.welcome-panel [data-action="new-app-import"]');
        await host.answerFileDialog(files.notas);
        await waitDialog(driver, "App importado");
        assert.match(await driver.executeScript("return document.querySelector('.dialog-layer .modal-content').textContent;"),
          /O arquivo selecionado foi importado e o app já está pronto para abrir\./);
        assert.equal(await value(driver, "#appName"), "Notas");
        assert.match(await source(driver, "notas"), /Notas v1/);
        await press(driver, '.dialog-layer [data-action="close-modal"].btn');

        // A page without a header: the dialog proposes the file's name, refuses an emptied id.
        await importFromToolbar(driver, host, files.caixa);
        await waitDialog(driver, "Importar aplicativo");
        assert.equal(await value(driver, "#importAppName"), "caixa da loja");
        assert.equal(await driver.executeScript("return document.querySelector('.dialog-layer input[readonly]').value;"), files.caixa);
        await retype(driver, "#importAppIdentifier", "");
        await press(driver, '[data-action="confirm-import-app"]');
        await waitToast(driver, "Informe um id_app válido para o aplicativo.");
        assert.equal(await dialogTitle(driver), "Importar aplicativo", "o diálogo continua aberto");
        await retype(driver, "#importAppIdentifier", "Caixa Loja!");
        assert.equal(await value(driver, "#importAppIdentifier"), "caixa-loja-");
        await press(driver, '[data-action="confirm-import-app"]');
        await waitDialog(driver, "App importado");
        assert.equal(await value(driver, "#appName"), "caixa da loja");
        assert.match(await source(driver, "caixa-loja"), /<h1>Caixa<\/h1>/);
        await press(driver, '.dialog-layer [data-action="close-modal"].btn');

        // A file whose name is only an extension proposes "App importado"; cancelling imports nothing.
        await importFromToolbar(driver, host, files.bare);
        await waitDialog(driver, "Importar aplicativo");
        assert.equal(await value(driver, "#importAppName"), "App importado");
        await press(driver, '.dialog-layer .modal-foot [data-action="close-modal"]');
        await until(driver, "return !document.querySelector('.dialog-layer');", "o diálogo fechado");

        // A ZIP of a site in a folder.
        await importFromToolbar(driver, host, files.painel);
        await waitDialog(driver, "Importar aplicativo");
        assert.equal(await value(driver, "#importAppName"), "painel vendas");
        assert.equal(await value(driver, "#importAppIdentifier"), "painel-vendas");
        await press(driver, '[data-action="confirm-import-app"]');
        await waitDialog(driver, "App importado");
        assert.match(await source(driver, "painel-vendas"), /Painel/);
        await press(driver, '.dialog-layer [data-action="close-modal"].btn');

        // A backup: the app is installed and its data restored in the framed task page,
        // which closes its dialog when done; what it showed is kept by an observer.
        await driver.executeScript(`window.__tasks = [];
          new MutationObserver(() => {
            const frame = document.querySelector('.dialog-layer iframe.task-frame');
            const title = document.querySelector('.dialog-layer .modal-title')?.textContent.trim();
            if (frame && !window.__tasks.some((t) => t.src === frame.src)) window.__tasks.push({ src: frame.src, title });
          }).observe(document.body, { childList: true, subtree: true });`);
        await importFromToolbar(driver, host, files.diario);
        await until(driver, "return window.__tasks.length > 0;", "a página de restauração");
        const [task] = await driver.executeScript("return window.__tasks;");
        assert.equal(task.title, "Concluir importação do backup");
        assert.match(task.src, new RegExp(`^http://127\\.0\\.0\\.1:${q.serverPort}/`));
        await waitToast(driver, "Backup restaurado com sucesso.");
        assert.equal(await driver.executeScript("return document.querySelector('.dialog-layer');"), null);
        assert.equal(await value(driver, "#appName"), "Diário");
        assert.deepEqual(await appIDs(driver), ["caixa-loja", "diario", "notas", "painel-vendas"]);

        // Over the current app, from its tab "versoes", after a question.
        await press(driver, '.app-toolbar [data-action="go-list"]');
        await until(driver, "return document.querySelector('[data-action=\"open-details\"][data-id=\"notas\"]');", "o cartão de notas");
        await press(driver, '[data-action="open-details"][data-id="notas"]');
        await until(driver, "return document.querySelector('[data-tab=\"versoes\"]');", "as abas");
        await press(driver, '[data-action="set-tab"][data-tab="versoes"]');
        await press(driver, '[data-action="import-version-file"]');
        await host.answerFileDialog(files.notasV2);
        await until(driver, "return document.querySelector('.dialog-layer-confirm [data-action=\"confirm-accept\"]');", "a pergunta");
        assert.match(await driver.executeScript("return document.querySelector('.dialog-layer-confirm .modal-content').textContent;"),
          /Importar este arquivo e sobrescrever a versão atual do app\?/);
        await press(driver, '.dialog-layer-confirm [data-action="confirm-accept"]');
        await waitToast(driver, "Versão atual sobrescrita com o arquivo selecionado.");
        assert.match(await source(driver, "notas"), /Notas v2/);
      } finally {
        host.close();
      }
    }, { env: TEST_CHANNEL_ENV });
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});
