// The catalogue screens in the real manager window, against the real back end.
import { test } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, writeFileSync } from "node:fs";
import path from "node:path";
import { By } from "selenium-webdriver";
import { moreWindowsThan, painted, until } from "./lib/page.mjs";
import { startQuorvel } from "./lib/quorvel.mjs";

const exe = process.env.QUORVEL_EXE;
const shots = path.join(path.dirname(exe || "."), "screenshots");

// The app window shows the same page in its viewer shell; the manager holds .app-shell.
async function switchToManager(driver) {
  for (const handle of await driver.getAllWindowHandles()) {
    await driver.switchTo().window(handle);
    if (await driver.executeScript("return Boolean(document.querySelector('.app-shell'));")) return;
  }
  throw new Error("sem a janela do gerenciador");
}

const click = (driver, css) => driver.findElement(By.css(css)).click();
// A toast may lie over a button near the bottom edge; the page's own click reaches it anyway.
const press = (driver, css) => driver.executeScript("document.querySelector(arguments[0]).click();", css);
const toast = (driver) => driver.executeScript("return document.querySelector('#app .toast')?.textContent.trim() || '';");

test("catalogue screens drive the real back end", { timeout: 240000 }, async () => {
  const q = await startQuorvel({ exe, args: [] });
  try {
    const driver = await q.attach();
    await q.findWindow({ url: "quorvel://app/index.html" });
    const bound = await until(driver, "return window.quorvel && (document.querySelector('.app-shell') || document.querySelector('.error-screen')) ? [window.quorvel.has('ListApps'), window.quorvel.has('CreateApp')] : null;", "a primeira tela");
    assert.deepEqual(bound, [true, true]);
    await until(driver, "return document.querySelector('.app-shell');", "o gerenciador");

    // apps created through the catalogue show in the list
    await driver.executeScript(`return Promise.all([
      window.quorvel.call('CreateApp', 'Controle de Vendas', 'controle-vendas', 'Pedidos e clientes'),
      window.quorvel.call('CreateApp', '<img src=x onerror="window.__xss=1">', 'perigoso', 'texto'),
    ]);`);
    await click(driver, '[data-action="refresh-apps"]');
    await until(driver, "return document.querySelectorAll('.app-card').length === 2;", "dois cartões");
    const names = await driver.executeScript("return [...document.querySelectorAll('.app-card-name')].map((e) => e.textContent);");
    assert.ok(names.includes('<img src=x onerror="window.__xss=1">'), `nome como texto: ${names}`);
    assert.equal(await driver.executeScript("return window.__xss === undefined && !document.querySelector('.app-card-name img');"), true);

    // the filter narrows the list
    await driver.findElement(By.id("appFilter")).sendKeys("vendas");
    await until(driver, "return document.querySelectorAll('.app-card').length === 1;", "filtro");
    assert.equal(await driver.executeScript("return document.activeElement.id;"), "appFilter");
    mkdirSync(shots, { recursive: true });
    await click(driver, '[data-action="clear-app-filter"]');
    await until(driver, "return document.querySelectorAll('.app-card').length === 2;", "limpar filtro");
    await q.screenshot(path.join(shots, "window-list.png"));

    // a new app from the details screen, with skills chosen in the dialog
    await click(driver, '[data-menu="new-app"]');
    await click(driver, '[data-action="new-app-assisted"]');
    await driver.findElement(By.id("appName")).sendKeys("Estoque da Loja");
    await until(driver, "return document.getElementById('appID').value === 'estoque-da-loja';", "sugestão de id");
    await click(driver, '[data-action="open-select-skills"]');
    await until(driver, "return document.querySelectorAll('[data-skill-toggle]').length > 1;", "diálogo de habilidades");
    await click(driver, '[data-skill-toggle="smtp_email"]');
    await click(driver, '[data-skill-toggle="web_get"]');
    await click(driver, '[data-action="confirm-select-skills"]');
    await until(driver, "return document.querySelectorAll('.selected-skill-card').length === 2;", "habilidades escolhidas");
    await click(driver, '[data-action="save-app"]');
    await until(driver, "return document.querySelector('.modal-title')?.textContent === 'App criado';", "App criado");
    const skills = await driver.executeScript("return window.quorvel.call('ListSkills', 'estoque-da-loja').then((l) => l.filter((s) => s.enabled).map((s) => s.key).sort());");
    assert.deepEqual(skills, ["smtp_email", "web_get"]);
    await click(driver, '.modal [data-action="close-modal"]');

    // "Executar" opens the app's window
    mkdirSync(path.join(q.dataRoot, "quorvel", "apps", "controle-vendas"), { recursive: true });
    writeFileSync(path.join(q.dataRoot, "quorvel", "apps", "controle-vendas", "index.html"), "<!doctype html><title>Vendas</title><h1>Vendas</h1>");
    await click(driver, '.app-toolbar [data-action="go-list"]');
    await until(driver, "return document.querySelectorAll('.app-card').length === 3;", "três cartões");
    const known = await driver.getAllWindowHandles();
    const before = known.length;
    await driver.executeScript("[...document.querySelectorAll('.app-card')].find((c) => c.querySelector('.id-chip').textContent === 'controle-vendas').querySelector('[data-action=\"launch-app\"]').click();");
    // the new window is the app's viewer, its frame showing the app's page from the local server
    const opened = (await moreWindowsThan(driver, before, "a janela do app")).find((h) => !known.includes(h));
    await driver.switchTo().window(opened);
    const frameSrc = await until(driver, "return document.querySelector('iframe')?.src || '';", "o quadro do app", 30000);
    assert.match(frameSrc, /^http:\/\/127\.0\.0\.1:\d+\/apps\/controle-vendas\//);
    await driver.switchTo().frame(driver.findElement(By.css("iframe")));
    await until(driver, "return document.querySelector('h1')?.textContent === 'Vendas';", "a página do app", 30000);
    await driver.switchTo().defaultContent();

    // deleting asks in the confirmation dialog first (back in the manager's window)
    await switchToManager(driver);
    await driver.executeScript("[...document.querySelectorAll('.app-card')].find((c) => c.querySelector('.id-chip').textContent === 'perigoso').querySelector('[data-action=\"open-details\"]').click();");
    await until(driver, "return document.querySelector('[data-action=\"delete-current-app\"]');", "detalhes");
    await q.screenshot(path.join(shots, "window-details.png"));
    const asked = [];
    const ask = async (answer) => {
      await press(driver, '[data-action="delete-current-app"]');
      asked.push(await until(driver, "return document.querySelector('.dialog-layer-confirm .modal-content')?.textContent.trim();", "a pergunta"));
      await click(driver, `.dialog-layer-confirm .modal-foot [data-action="${answer}"]`);
      await until(driver, "return !document.querySelector('.dialog-layer-confirm');", "a pergunta respondida");
    };
    await ask("confirm-cancel");
    await painted(driver);
    assert.equal((await driver.executeScript("return window.quorvel.call('ListApps');")).length, 3);
    await ask("confirm-accept");
    await until(driver, "return document.querySelector('#app .toast')?.textContent.trim() === 'App excluído com sucesso.';", "exclusão");
    assert.deepEqual(asked, [
      "Excluir este app e todos os arquivos, versões e backups dele?",
      "Excluir este app e todos os arquivos, versões e backups dele?",
    ]);
    assert.equal((await driver.executeScript("return window.quorvel.call('ListApps');")).length, 2);
    assert.equal(await toast(driver), "App excluído com sucesso.");

    await click(driver, '.app-toolbar [data-action="go-skills"]');
    await until(driver, "return document.querySelector('.skill-card');", "habilidades");
    await q.screenshot(path.join(shots, "window-skills.png"));
  } finally {
    await q.stop();
  }
});
