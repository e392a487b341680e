// Deleting an app asks in the program's own dialog, never in the engine's JavaScript box.
import { test } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import path from "node:path";
import { By, Key } from "selenium-webdriver";
import { painted, texts, until, withManager } from "./lib/page.mjs";

const exe = process.env.QUORVEL_EXE;
const shots = path.join(path.dirname(exe || "."), "screenshots");
const QUESTION = "Excluir este app e todos os arquivos, versões e backups dele?";

// An alert of the engine would stop the page's scripts; the driver then reports it.
async function engineAlert(driver) {
  try {
    const alert = await driver.switchTo().alert();
    const text = await alert.getText();
    await alert.dismiss();
    return text;
  } catch {
    return null;
  }
}

test("deleting an app asks in the program's own dialog", { timeout: 180000 }, () => withManager(async (driver, q) => {
  await driver.executeScript("return window.quorvel.call('CreateApp', 'Vendas', 'vendas', '');");
  const apps = () => driver.executeScript("return window.quorvel.call('ListApps').then((l) => l.map((a) => a.id));");
  await driver.findElement(By.css('[data-action="refresh-apps"]')).click();
  await until(driver, "return document.querySelector('.app-card [data-action=\"open-details\"]');", "o cartão");
  await driver.findElement(By.css('.app-card [data-action="open-details"]')).click();
  await until(driver, "return document.querySelector('[data-action=\"delete-current-app\"]');", "os detalhes");

  const ask = async () => {
    await driver.findElement(By.css('[data-action="delete-current-app"]')).click();
    await painted(driver);
    assert.equal(await engineAlert(driver), null, "sem a caixa de confirmação do motor");
    await until(driver, "return document.querySelector('[role=\"dialog\"] [data-action=\"confirm-accept\"]');", "a confirmação");
    return driver.executeScript(`const d = [...document.querySelectorAll('[role="dialog"]')].at(-1);
      return { text: d.querySelector('.modal-content').textContent.trim(), focus: d.contains(document.activeElement) };`);
  };

  // "Cancelar", then Escape, keep the app
  assert.deepEqual(await ask(), { text: QUESTION, focus: true });
  assert.deepEqual(await texts(driver, ".dialog-layer-confirm .modal-foot button"), ["Cancelar", "Excluir"]);
  await painted(driver);
  mkdirSync(shots, { recursive: true });
  await q.screenshot(path.join(shots, "fixed-delete-confirmation.png"));
  await driver.findElement(By.css(".modal-foot [data-action=\"confirm-cancel\"]")).click();
  await until(driver, "return !document.querySelector('[data-action=\"confirm-accept\"]');", "a confirmação fechada");
  assert.deepEqual(await apps(), ["vendas"]);
  await ask();
  await driver.actions().sendKeys(Key.ESCAPE).perform();
  await until(driver, "return !document.querySelector('[data-action=\"confirm-accept\"]');", "Escape responde não");
  await painted(driver);
  assert.deepEqual(await apps(), ["vendas"]);
  assert.ok(await driver.executeScript("return Boolean(document.querySelector('.details-screen'));"), "os detalhes continuam");

  // "Excluir" deletes it
  await ask();
  await driver.findElement(By.css(".modal-foot [data-action=\"confirm-accept\"]")).click();
  await until(driver, "return document.querySelector('#app .toast')?.textContent.trim() === 'App excluído com sucesso.';", "a exclusão");
  assert.deepEqual(await apps(), []);
  assert.ok(await driver.executeScript("return Boolean(document.querySelector('.list-screen'));"), "de volta à lista");
}));
