// Toasts and running operations in the real windows: a toast lets clicks reach what
// lies under it and keeps clear of the buttons of a dialog and a form; a button
// whose operation runs takes no second click.
import { test } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, readFileSync, renameSync, writeFileSync } from "node:fs";
import path from "node:path";
import { By } from "selenium-webdriver";
import { catalogueFile, seedServerPort, startQuorvel } from "./lib/quorvel.mjs";
import { DEFAULT_TOAST_MS } from "../../frontend/src/page/page.js";
import { click, moreWindowsThan, newAppForm, overlap, painted, rects, until, windowWith, withManager } from "./lib/page.mjs";

const exe = process.env.QUORVEL_EXE;
const shots = path.join(path.dirname(exe || "."), "screenshots");

function commandLine(pid) {
  try {
    return readFileSync(`/proc/${pid}/cmdline`, "utf8").split("\0");
  } catch {
    return [];
  }
}

test("a toast lets clicks through to what lies under it and keeps clear of the buttons of a dialog and a form", { timeout: 240000 }, async () => {
  const q = await startQuorvel({ exe, args: null });
  try {
    const db = catalogueFile(q.dataRoot);
    mkdirSync(path.dirname(db), { recursive: true });
    writeFileSync(db, "isto não é um banco de dados\n".repeat(200));
    q.launch([]);
    const driver = await q.attach();
    await windowWith(driver, ".startup-error-screen", "a tela de erro de inicialização", 60000);
    await click(driver, '[data-action="open-database-repair"]');
    await until(driver, "return document.querySelector('[data-action=\"run-database-repair\"]');", "o diálogo de reparação");
    await click(driver, '[data-action="run-database-repair"]');
    await until(driver, "return document.querySelector('#app .toast');", "o aviso da falha");
    renameSync(db, db + ".estragado");
    seedServerPort(q.dataRoot, q.serverPort);
    // the toast of the failure is still there: the button beside it takes the click
    await click(driver, '[data-action="run-database-repair"]');
    await until(driver, "return document.querySelector('.repair-counts') && document.querySelector('#app .toast');", "o relatório e seu aviso");
    const [box] = await rects(driver, "#app .toast");
    for (const [i, button] of (await rects(driver, ".modal-foot button")).entries()) {
      assert.equal(overlap(box, button), null, `o aviso ${JSON.stringify(box)} cobre o botão ${i} ${JSON.stringify(button)}`);
    }
    await painted(driver);
    mkdirSync(shots, { recursive: true });
    await q.screenshot(path.join(shots, "fixed-toast-beside-dialog.png"));
    await click(driver, '[data-action="reload-after-database-repair"]');
    await windowWith(driver, ".app-shell", "o gerenciador depois da reparação", 60000);

    // in the manager the toast of a refusal keeps clear of "Salvar", and the field it
    // lies over instead still takes a click through it
    await newAppForm(driver);
    await click(driver, '[data-action="save-app"]');
    await until(driver, "return document.querySelector('#app .toast')?.textContent.trim() === 'nome obrigatório';", "a recusa do nome vazio");
    await driver.executeScript("const f = document.getElementById('appName'); f.value = 'Estoque da Loja'; f.dispatchEvent(new Event('input', { bubbles: true }));");
    await until(driver, "return document.getElementById('appID').value === 'estoque-da-loja';", "a sugestão de id");
    const [toast] = await rects(driver, "#app .toast");
    const [save] = await rects(driver, '[data-action="save-app"]');
    assert.equal(overlap(toast, save), null, `o aviso ${JSON.stringify(toast)} cobre Salvar ${JSON.stringify(save)}`);
    const under = await driver.executeScript(`const r = document.querySelector('#app .toast').getBoundingClientRect();
      for (let y = Math.round(r.top) + 4; y < r.bottom - 4; y += 4) {
        for (let x = Math.round(r.left) + 4; x < r.right - 30; x += 8) {
          const el = document.elementFromPoint(x, y);
          if (el && el.matches('input, textarea')) return { x, y, id: el.id };
        }
      }
      return null;`);
    assert.ok(under, "o aviso fica sobre um campo do formulário");
    await painted(driver);
    await q.screenshot(path.join(shots, "fixed-toast-beside-save.png"));
    await driver.actions().move({ x: under.x, y: under.y, origin: "viewport" }).click().perform();
    await until(driver, `return document.activeElement?.id === ${JSON.stringify(under.id)};`, "o campo sob o aviso com o foco");
    await click(driver, '[data-action="save-app"]');
    await until(driver, "return document.querySelector('.modal-title')?.textContent === 'App criado';", "o app criado");
    // its own close control is the one part of a toast that takes clicks
    await click(driver, '.modal [data-action="close-modal"]');
    await click(driver, '[data-action="set-tab"][data-tab="config"]');
    // The toast's own timer is stretched out of the way: only its close control can end it here,
    // however slowly the clicks arrive.
    await driver.executeScript(`const set = window.setTimeout;
      window.__setTimeout = set;
      window.setTimeout = (f, ms, ...rest) => set(f, ms === ${DEFAULT_TOAST_MS} ? 3600000 : ms, ...rest);`);
    await click(driver, '[data-action="create-shortcut"]');
    // Its own toast (an app without a page has no shortcut), not the one an
    // earlier step left, which a slow answer would replace after its close.
    await until(driver, "return document.querySelector('#app .toast .toast-text')?.textContent ==="
      + " 'este app ainda não tem index.html ou index.php';", "o aviso do atalho com seu botão");
    await click(driver, "#app .toast .toast-close");
    await until(driver, "return !document.querySelector('#app .toast');", "o aviso fechado pelo seu botão");
    await driver.executeScript("window.setTimeout = window.__setTimeout;");
  } finally {
    await q.stop();
  }
});

test("an operation under way disables its button: two clicks save once and open one window", { timeout: 240000 }, () => withManager(async (driver, q) => {
  await newAppForm(driver);
  await driver.findElement(By.id("appName")).sendKeys("Vendas");
  await until(driver, "return document.getElementById('appID').value === 'vendas';", "a sugestão de id");
  // the button is busy from the first click on
  const busy = await driver.executeScript(`const b = document.querySelector('[data-action="save-app"]');
    b.click();
    const now = document.querySelector('[data-action="save-app"]');
    return [now === b, b.disabled, b.getAttribute('aria-busy'), b.classList.contains('is-busy')];`);
  assert.deepEqual(busy, [true, true, "true", true]);
  await until(driver, "return document.querySelector('.modal-title')?.textContent === 'App criado';", "App criado");
  await click(driver, '.modal [data-action="close-modal"]');
  await driver.executeScript("return window.quorvel.call('DeleteApp', 'vendas');");

  await newAppForm(driver);
  await driver.findElement(By.id("appName")).sendKeys("Vendas");
  await until(driver, "return document.getElementById('appID').value === 'vendas';", "a sugestão de id");
  await driver.actions().doubleClick(driver.findElement(By.css('[data-action="save-app"]'))).perform();
  await until(driver, "return document.querySelector('.modal-title')?.textContent === 'App criado';", "App criado");
  // A second save would have been asked before this call and shown its refusal by the next paint.
  await driver.executeScript("return window.quorvel.call('ListApps');");
  await painted(driver);
  assert.deepEqual(await driver.executeScript("return [document.querySelectorAll('.modal').length, document.querySelector('#app .toast')?.textContent.trim() || '']"), [1, ""]);

  // "Executar" twice in a row opens the app's window once
  const folder = path.join(q.dataRoot, "quorvel", "apps", "vendas");
  writeFileSync(path.join(folder, "index.html"), "<!doctype html><title>Vendas</title><h1>Vendas</h1>");
  await click(driver, '.modal [data-action="close-modal"]');
  await click(driver, '.app-toolbar [data-action="go-list"]');
  await until(driver, "return document.querySelector('.app-card [data-action=\"launch-app\"]');", "o cartão do app");
  const before = (await driver.getAllWindowHandles()).length;
  await driver.actions().doubleClick(driver.findElement(By.css('.app-card [data-action="launch-app"]'))).perform();
  assert.equal(await driver.executeScript("return document.querySelector('.app-card [data-action=\"launch-app\"]').getAttribute('aria-busy');"), "true");
  await q.screenshot(path.join(shots, "fixed-busy-launch.png"));
  // Once the button is free again every start it asked for has been made: one window process.
  await until(driver, "return document.querySelector('.app-card [data-action=\"launch-app\"]').getAttribute('aria-busy') !== 'true';", "o botão livre");
  const starts = q.session.processes().filter((pid) => commandLine(pid).includes("--open-app"));
  assert.equal(starts.length, 1, "um só processo da janela do app");
  assert.equal((await moreWindowsThan(driver, before, "a janela do app")).length, before + 1, "uma só janela do app");
}));
