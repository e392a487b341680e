// Duplicating an app and setting its logo in the real manager window; the
// image chooser is the host's own, answered through its test channel.
import { test } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { encodePng } from "./lib/quorvel.mjs";
import { TEST_CHANNEL_ENV, openHostChannel } from "./lib/host_channel.mjs";
import { click as press, dialogTitle, fieldValue as value, painted, retype, until, waitDialog, waitToast, withManager } from "./lib/page.mjs";

const toast = (driver) => driver.executeScript("return document.querySelector('#app .toast')?.textContent.trim() || '';");
const LOGO_SAVED = "Logo atualizada. Arquivos logo.png e logo.ico salvos na pasta do app.";

// Puts the shown toast away, so the next wait sees only a toast shown after it.
async function dismissToast(driver) {
  await driver.executeScript("document.querySelector('#app .toast-close')?.click();");
  await until(driver, "return !document.querySelector('#app .toast');", "o aviso fechado");
}

// The list's picture of an app: its address and whether it loaded.
const cardLogo = (driver, id) => driver.executeAsyncScript(`const done = arguments[arguments.length - 1];
  const img = document.querySelector('[data-key="app-' + arguments[0] + '"] img.app-logo');
  if (!img) return done(null);
  const report = () => done({ src: img.getAttribute('src'), width: img.naturalWidth });
  if (img.complete) report(); else { img.onload = report; img.onerror = report; }`, id);

async function openDetails(driver, id) {
  await press(driver, '.app-toolbar [data-action="go-list"]');
  await until(driver, `return document.querySelector('[data-action="open-details"][data-id="${id}"]');`, `o cartão de ${id}`);
  await press(driver, `[data-action="open-details"][data-id="${id}"]`);
  await until(driver, "return document.querySelector('.details-screen [data-tab=\"config\"]');", "os detalhes");
}

test("an app duplicated from its details and a logo chosen for it", { timeout: 240000 }, async () => {
  const dir = mkdtempSync(path.join(os.tmpdir(), "quorvel-logo-"));
  const logo = path.join(dir, "logo.png");
  const pixels = Buffer.alloc(64 * 64 * 3);
  for (let i = 0; i < pixels.length; i += 3) pixels[i] = 200;
  writeFileSync(logo, encodePng({ width: 64, height: 64, bpp: 3, pixels }));
  try {
    await withManager(async (driver, q) => {
      const host = await openHostChannel(q);
      try {
        await driver.executeScript(`return window.quorvel.call('CreateApp', 'Loja', 'loja', 'Vendas do dia')
          .then(() => window.quorvel.call('GenerateOrUpdateApp', 'loja', '<!doctype html><title>Loja</title><h1>Loja</h1>'));`);
        await press(driver, '[data-action="refresh-apps"]');
        await openDetails(driver, "loja");

        // The dialog proposes a copy's name and id; the id follows a new name and may not be emptied.
        await press(driver, '.form-actions [data-action="open-duplicate-app"]');
        await waitDialog(driver, "Duplicar aplicativo");
        assert.deepEqual(
          [await value(driver, "#duplicateAppName"), await value(driver, "#duplicateAppIdentifier"),
            await driver.executeScript("return document.querySelector('.dialog-layer input[readonly]').value;")],
          ["Loja - cópia", "loja-copia", "Loja"],
        );
        await retype(driver, "#duplicateAppName", "Loja Filial");
        await until(driver, "return document.getElementById('duplicateAppIdentifier').value === 'loja-filial';", "o id sugerido");
        await retype(driver, "#duplicateAppIdentifier", "");
        await press(driver, '[data-action="confirm-duplicate-app"]');
        await waitToast(driver, "Informe um id_app válido para o novo aplicativo.");
        assert.equal(await dialogTitle(driver), "Duplicar aplicativo");
        await retype(driver, "#duplicateAppIdentifier", "filial");
        await press(driver, '[data-action="confirm-duplicate-app"]');
        await waitToast(driver, "App duplicado com sucesso.");
        assert.equal(await dialogTitle(driver), "");
        assert.equal(await driver.executeScript("return document.querySelector('.details-head h1').textContent;"), "Loja Filial");
        assert.match(await driver.executeScript("return window.quorvel.call('GetVersionSource', 'filial', '');"), /<h1>Loja<\/h1>/);
        assert.deepEqual(await driver.executeScript("return window.quorvel.call('ListApps').then((l) => l.map((a) => a.id).sort());"), ["filial", "loja"]);

        // Without a logo the list shows no picture.
        await press(driver, '.app-toolbar [data-action="go-list"]');
        await until(driver, "return document.querySelector('[data-key=\"app-loja\"]');", "a lista");
        const before = await cardLogo(driver, "loja");
        assert.ok(!before || before.width === 0, JSON.stringify(before));

        // A cancelled choice says nothing and changes nothing (the last toast is put away first).
        await dismissToast(driver);
        await openDetails(driver, "loja");
        await press(driver, '[data-action="set-tab"][data-tab="config"]');
        await press(driver, '[data-action="configure-app-logo"]');
        const chooser = await host.answerFileDialog("");
        assert.equal(chooser.title, "Selecionar imagem de logo");
        await until(driver, "return !document.querySelector('[data-action=\"configure-app-logo\"].is-busy, [data-action=\"configure-app-logo\"][aria-busy=\"true\"]');", "o botão livre");
        await painted(driver);
        assert.equal(await toast(driver), "");

        // A chosen image: the toast, and the list fetches the picture at its new address.
        // The list may show its last cards until its refresh lands: wait for a picture
        // at an address other than the one shown before. The toast of an earlier
        // choice reads the same, so it goes first.
        const chooseLogo = async (shown) => {
          await dismissToast(driver);
          await press(driver, '[data-action="configure-app-logo"]');
          await host.answerFileDialog(logo);
          await waitToast(driver, LOGO_SAVED);
          await press(driver, '.app-toolbar [data-action="go-list"]');
          await until(driver, `const img = document.querySelector('[data-key="app-loja"] img.app-logo');
            return img && img.getAttribute('src') !== ${JSON.stringify(shown ?? null)};`, "o logo novo na lista");
          return cardLogo(driver, "loja");
        };
        const first = await chooseLogo(before?.src);
        assert.ok(first.width > 0, JSON.stringify(first));
        assert.notEqual(first.src, before?.src);
        assert.equal(await cardLogo(driver, "filial"), null, "a cópia não tem logo");

        // Choosing again gives the pictures a new address, so the new image is fetched.
        await openDetails(driver, "loja");
        await press(driver, '[data-action="set-tab"][data-tab="config"]');
        const second = await chooseLogo(first.src);
        assert.ok(second.width > 0);
        assert.notEqual(second.src, first.src);
      } finally {
        host.close();
      }
    }, { env: TEST_CHANNEL_ENV });
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});
