// App windows (`--open-app`): the viewer shows the app's page from the local server
// in its frame under its own menus; an id the catalogue does not know shows why.
import { test } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, writeFileSync } from "node:fs";
import path from "node:path";
import { By } from "selenium-webdriver";
import { startQuorvel } from "./lib/quorvel.mjs";
import { painted, texts, until, windowWith } from "./lib/page.mjs";

const exe = process.env.QUORVEL_EXE;
const shots = path.join(path.dirname(exe || "."), "screenshots");

const openMenu = async (driver, id) => {
  await driver.findElement(By.css(`[data-menu="${id}"]`)).click();
  await until(driver, `return document.querySelector('[data-menu="${id}"]').getAttribute('aria-expanded') === 'true' && document.querySelector('[data-menu="${id}"] + .cmenu.open');`, `menu ${id} aberto`);
  return texts(driver, `[data-menu="${id}"] + .cmenu .cmenu-item`);
};

test("an app window shows its page and menus; an unknown id shows the error", { timeout: 240000 }, async () => {
  const q = await startQuorvel({ exe, args: [] });
  try {
    const driver = await q.attach();
    await windowWith(driver, ".app-shell", "o gerenciador", 60000);
    await driver.executeScript("return window.quorvel.call('CreateApp', 'Notas da Loja', 'notas', 'Recados do balcão');");
    const folder = path.join(q.dataRoot, "quorvel", "apps", "notas");
    mkdirSync(folder, { recursive: true });
    writeFileSync(path.join(folder, "index.html"),
      "<!doctype html><meta charset=utf-8><title>Notas</title><h1>Notas do balcão</h1><script>window.__loads = (window.__loads || 0) + 1;</script>");

    q.launch(["--open-app", "notas"]);
    await windowWith(driver, ".viewer-shell .viewer-frame", "a janela do app", 60000);
    const frame = await until(driver, "const f = document.querySelector('.viewer-frame'); return f && f.src ? [f.src, f.title] : null;", "o quadro do app");
    // served by this test's own local server
    assert.deepEqual(frame, [`http://127.0.0.1:${q.serverPort}/apps/notas/`, "Notas da Loja"]);
    await driver.switchTo().frame(driver.findElement(By.css(".viewer-frame")));
    await until(driver, "return document.querySelector('h1')?.textContent === 'Notas do balcão';", "a página do app no quadro");
    await driver.executeScript("window.__kept = 'sim';");
    await driver.switchTo().defaultContent();
    await driver.executeScript("document.querySelector('.viewer-frame').__mark = 'o mesmo';");

    // the viewer's own menus; the app manager's are not there
    assert.deepEqual(await texts(driver, ".distributed-menubar .menu-trigger"), ["Arquivo", "Sobre"]);
    assert.equal(await driver.executeScript("return Boolean(document.querySelector('.app-menubar, .app-toolbar'));"), false);
    assert.equal(await driver.executeScript("return document.querySelector('.distributed-brand')?.title;"), "Abrir site do Quorvel");
    assert.deepEqual(await openMenu(driver, "viewer-file"), ["Abrir pasta do app", "Criar atalho", "Efetuar backup", "Restaurar backup"]);
    await painted(driver);
    mkdirSync(shots, { recursive: true });
    await q.screenshot(path.join(shots, "app-window-menu.png"));
    assert.deepEqual(await openMenu(driver, "viewer-about"), ["Criado com Quorvel", "Dados do fornecedor"]);
    assert.equal(await driver.executeScript("return document.querySelector('[data-menu=\"viewer-file\"]').getAttribute('aria-expanded');"), "false");
    await driver.findElement(By.css('[data-action="distributed-about-quorvel"]')).click();
    await until(driver, "return document.querySelector('.modal-title')?.textContent === 'Criado com Quorvel';", "o diálogo Criado com Quorvel");
    assert.match(await driver.executeScript("return document.querySelector('.modal').textContent;"), /Notas da Loja foi empacotado com Quorvel\./);
    await driver.findElement(By.css('.modal [data-action="close-modal"]')).click();
    await until(driver, "return !document.querySelector('.modal');", "o diálogo fechado");

    // menus and dialogs left the frame and its page alone
    assert.equal(await driver.executeScript("return document.querySelector('.viewer-frame').__mark;"), "o mesmo");
    await driver.switchTo().frame(driver.findElement(By.css(".viewer-frame")));
    assert.deepEqual(await driver.executeScript("return [window.__kept, window.__loads];"), ["sim", 1]);
    await driver.switchTo().defaultContent();
    await painted(driver);
    await q.screenshot(path.join(shots, "app-window.png"));

    // an id the catalogue does not know: the error section instead of the frame, menus still there
    q.launch(["--open-app", "Nao Existe"]);
    await windowWith(driver, ".viewer-shell .viewer-error", "a janela do app desconhecido", 60000);
    assert.deepEqual(await texts(driver, ".viewer-error h1, .viewer-error p"), ["Não foi possível abrir o app", "sql: no rows in result set"]);
    assert.equal(await driver.executeScript("return document.querySelectorAll('iframe').length;"), 0);
    assert.deepEqual(await openMenu(driver, "viewer-file"), ["Abrir pasta do app", "Criar atalho", "Efetuar backup", "Restaurar backup"]);
    await driver.findElement(By.css('[data-menu="viewer-file"]')).click();
    await painted(driver);
    await q.screenshot(path.join(shots, "app-window-unknown.png"));
  } finally {
    await q.stop();
  }
});
