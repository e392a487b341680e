// Focus and the keyboard in the real manager and app windows: a toast that ends
// leaves the user's typing alone, dialogs take and keep the focus, answer Enter and
// Escape, and menus of the viewer close when the app page is clicked.
import { test } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, writeFileSync } from "node:fs";
import path from "node:path";
import { By, Key } from "selenium-webdriver";
import { click, newAppForm, painted, until, windowWith, withManager } from "./lib/page.mjs";

const exe = process.env.QUORVEL_EXE;
const shots = path.join(path.dirname(exe || "."), "screenshots");

const toast = (driver) => driver.executeScript("return document.querySelector('#app .toast')?.textContent.trim() || '';");
const active = (driver) => driver.executeScript(`const a = document.activeElement;
  return { id: a?.id || '', tag: a?.tagName || '', inDialog: Boolean(a?.closest('[role="dialog"]')),
    selection: a && 'selectionStart' in a ? [a.selectionStart, a.selectionEnd] : null };`);
const type = (driver, ...keys) => driver.actions().sendKeys(...keys).perform();

test("a toast that ends keeps the field, its caret and selection, the open menu and the screen itself", { timeout: 180000 }, () => withManager(async (driver, q) => {
  await newAppForm(driver);
  await driver.findElement(By.css('[data-action="save-app"]')).click();
  await until(driver, "return document.querySelector('#app .toast')?.textContent.trim() === 'nome obrigatório';", "a recusa do nome vazio");
  await driver.executeScript("document.querySelector('.details-screen').__mark = 'a mesma';");
  await driver.findElement(By.id("appName")).click();
  await type(driver, "Estoque");
  await driver.executeScript("document.getElementById('appName').setSelectionRange(2, 5);");
  await until(driver, "return !document.querySelector('#app .toast');", "o fim do aviso", 15000);
  assert.deepEqual(await active(driver), { id: "appName", tag: "INPUT", inDialog: false, selection: [2, 5] });
  assert.equal(await driver.executeScript("return document.querySelector('.details-screen').__mark;"), "a mesma");
  // typing on goes where it went before the toast ended
  await type(driver, Key.END, " da Loja");
  assert.equal(await driver.executeScript("return document.getElementById('appName').value;"), "Estoque da Loja");
  await until(driver, "return document.getElementById('appID').value === 'estoque-da-loja';", "a sugestão de id");

  // the same in the remote-app dialog
  await click(driver, '[data-menu="new-app"]');
  await click(driver, '[data-action="new-app-remote"]');
  await until(driver, "return document.getElementById('remoteAppName');", "o diálogo de app remoto");
  await click(driver, '[data-action="confirm-remote-app"]');
  await until(driver, "return document.querySelector('#app .toast')?.textContent.trim() === 'Informe o nome do aplicativo.';", "a recusa no diálogo");
  await driver.findElement(By.id("remoteAppName")).click();
  await type(driver, "Painel");
  await until(driver, "return !document.querySelector('#app .toast');", "o fim do aviso no diálogo", 15000);
  await type(driver, " Remoto");
  assert.deepEqual(await active(driver), { id: "remoteAppName", tag: "INPUT", inDialog: true, selection: [13, 13] });
  assert.equal(await driver.executeScript("return document.getElementById('remoteAppName').value;"), "Painel Remoto");
  await until(driver, "return document.getElementById('remoteAppIdentifier').value === 'painel-remoto';", "a sugestão no diálogo");
  await type(driver, Key.ESCAPE);
  await until(driver, "return !document.querySelector('.modal');", "o diálogo fechado");

  // an open menu stays open, as the same element, while a toast comes and goes
  await click(driver, '[data-action="open-select-skills"]');
  await until(driver, "return document.querySelector('[data-action=\"confirm-select-skills\"]');", "o seletor de habilidades");
  await click(driver, '[data-action="confirm-select-skills"]');
  await until(driver, "return document.querySelector('#app .toast');", "o aviso das habilidades");
  await click(driver, '[data-menu="help"]');
  await driver.executeScript("document.querySelector('.cmenu.open').__mark = 'o mesmo';");
  await until(driver, "return !document.querySelector('#app .toast');", "o fim do aviso com o menu aberto", 15000);
  assert.equal(await driver.executeScript("return document.querySelector('.cmenu.open')?.__mark;"), "o mesmo");
}));

test("dialogs take the focus and keep it, Enter runs their action, Escape closes, a selection ending outside does not", { timeout: 180000 }, () => withManager(async (driver, q) => {
  // the new-app screen opens on its name field
  await newAppForm(driver);
  assert.equal((await active(driver)).id, "appName");

  await click(driver, '[data-menu="new-app"]');
  await click(driver, '[data-action="new-app-remote"]');
  await until(driver, "return document.getElementById('remoteAppName');", "o diálogo de app remoto");
  assert.deepEqual(await active(driver), { id: "remoteAppName", tag: "INPUT", inDialog: true, selection: [0, 0] });
  // Tab and Shift+Tab go round inside the dialog
  const seen = new Set();
  for (let i = 0; i < 12; i += 1) {
    await type(driver, Key.TAB);
    const a = await active(driver);
    assert.equal(a.inDialog, true, `Tab ${i + 1} saiu do diálogo para ${a.tag}#${a.id}`);
    seen.add(a.id || a.tag);
  }
  assert.ok(seen.has("remoteAppURL") && seen.has("remoteAppName"), `Tab passou por ${[...seen]}`);
  await driver.findElement(By.id("remoteAppName")).click();
  for (let i = 0; i < 3; i += 1) {
    await type(driver, Key.chord(Key.SHIFT, Key.TAB));
    assert.equal((await active(driver)).inDialog, true, `Shift+Tab ${i + 1} saiu do diálogo`);
  }
  // Enter in a field runs the dialog's primary action
  await driver.findElement(By.id("remoteAppName")).sendKeys("Catálogo da Rede");
  await driver.findElement(By.id("remoteAppURL")).sendKeys("http://127.0.0.1:1/catalogo/");
  await until(driver, "return document.getElementById('remoteAppIdentifier').value === 'catalogo-da-rede';", "a sugestão de id");
  await painted(driver);
  mkdirSync(shots, { recursive: true });
  await q.screenshot(path.join(shots, "fixed-dialog-focus.png"));
  await type(driver, Key.ENTER);
  await until(driver, "return document.querySelector('.modal-title')?.textContent === 'App remoto adicionado';", "o app remoto adicionado pelo Enter");
  const listed = await driver.executeScript("return window.quorvel.call('ListApps').then((l) => l.map((a) => a.id));");
  assert.deepEqual(listed, ["catalogo-da-rede"]);
  assert.equal((await active(driver)).inDialog, true, "o diálogo seguinte também recebe o foco");
  await type(driver, Key.ESCAPE);
  await until(driver, "return !document.querySelector('.modal');", "Escape fecha");

  // selecting the text of a dialog with the mouse and letting go over the backdrop
  await click(driver, '[data-menu="system"]');
  await click(driver, '.cmenu.open [data-action="open-database-repair"]');
  await until(driver, "return document.querySelector('.modal .modal-content p');", "o diálogo de reparação");
  const text = await driver.findElement(By.css(".modal .modal-content p"));
  await driver.actions().move({ origin: text, x: -100 }).press().move({ x: 6, y: 300, origin: "viewport" }).release().perform();
  await painted(driver);
  assert.equal(await driver.executeScript("return document.querySelector('.modal-title')?.textContent;"), "Reparar banco de dados");
  assert.ok((await driver.executeScript("return String(getSelection());")).length > 0, "o texto ficou selecionado");
  // a plain click on the backdrop still closes it
  await driver.actions().move({ x: 6, y: 300, origin: "viewport" }).click().perform();
  await until(driver, "return !document.querySelector('.modal');", "o clique no fundo fecha");
}));

test("in the app window a click into the app page or Escape closes the open menu", { timeout: 180000 }, () => withManager(async (driver, q) => {
  await driver.executeScript("return window.quorvel.call('CreateApp', 'Notas', 'notas', '');");
  const folder = path.join(q.dataRoot, "quorvel", "apps", "notas");
  mkdirSync(folder, { recursive: true });
  writeFileSync(path.join(folder, "index.html"), "<!doctype html><meta charset=utf-8><title>Notas</title><h1>Notas</h1><input id=nota>");
  q.launch(["--open-app", "notas"]);
  await windowWith(driver, ".viewer-shell .viewer-frame", "a janela do app", 60000);
  const frame = await driver.findElement(By.css(".viewer-frame"));
  await driver.switchTo().frame(frame);
  await until(driver, "return document.querySelector('h1')?.textContent === 'Notas';", "a página do app");
  await driver.switchTo().defaultContent();
  const menuOpen = () => driver.executeScript("return Boolean(document.querySelector('.cmenu.open'));");

  await click(driver, '[data-menu="viewer-file"]');
  assert.equal(await menuOpen(), true);
  await painted(driver);
  mkdirSync(shots, { recursive: true });
  await frame.click();
  await until(driver, "return !document.querySelector('.cmenu.open');", "o menu fechado pelo clique na página");
  assert.equal(await driver.executeScript("return document.querySelector('[data-menu=\"viewer-file\"]').getAttribute('aria-expanded');"), "false");

  // the app page had the focus before the menu opened: Escape still closes it
  await driver.switchTo().frame(frame);
  await driver.findElement(By.id("nota")).click();
  await driver.switchTo().defaultContent();
  await click(driver, '[data-menu="viewer-about"]');
  assert.equal(await menuOpen(), true);
  await type(driver, Key.ESCAPE);
  await until(driver, "return !document.querySelector('.cmenu.open');", "o menu fechado pelo Escape");
  await painted(driver);
  await q.screenshot(path.join(shots, "fixed-viewer-menu-closed.png"));
}));
