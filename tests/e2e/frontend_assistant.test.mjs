// The "ia" tab in the real manager window: requirement notes, the prompt on the
// clipboard, the last assistant opened in the user's browser, and a pasted source made the
// app's page with the old one kept as a version.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { chmodSync, existsSync, mkdtempSync, mkdirSync, readFileSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { By, Key } from "selenium-webdriver";
import { until, windowWith, withManager } from "./lib/page.mjs";
import { catalogueFile } from "./lib/quorvel.mjs";

const press = (driver, css) => driver.executeScript("document.querySelector(arguments[0]).click();", css);
const toastIs = (driver, text) => until(driver, `return document.querySelector('#app .toast')?.textContent.trim() === ${JSON.stringify(text)};`, `o aviso "${text}"`);
const call = (driver, name, ...args) => driver.executeScript("return window.quorvel.call(...arguments);", name, ...args);
const savedCards = (driver) => driver.executeScript("return [...document.querySelectorAll('[data-requirement-card-id]')].map((c) => c.dataset.requirementCardId).filter((id) => !id.startsWith('draft-'));");

// The textarea of the newest draft card, once it holds the focus.
async function newDraft(driver) {
  await press(driver, '[data-action="add-requirement"]');
  const id = await until(driver, "const a = document.activeElement; return a && a.matches('textarea[data-req-id^=\"draft-\"]') ? a.dataset.reqId : '';", "o novo requisito com o foco");
  return driver.findElement(By.css(`textarea[data-req-id="${id}"]`));
}

// The user's browser is whatever xdg-open starts: here a stand-in that writes down its address.
const browserDir = mkdtempSync(path.join(os.tmpdir(), "quorvel-browser-"));
const browserLog = path.join(browserDir, "opened.txt");
writeFileSync(path.join(browserDir, "xdg-open"), `#!/bin/sh\nprintf '%s\\n' "$1" >> '${browserLog}'\n`);
chmodSync(path.join(browserDir, "xdg-open"), 0o755);
const opened = () => (existsSync(browserLog) ? readFileSync(browserLog, "utf8").split("\n").filter(Boolean) : []);
process.on("exit", () => rmSync(browserDir, { recursive: true, force: true }));

test("requirements, the prompt, the assistant and the source brought back", { timeout: 240000 }, () => withManager(async (driver, q) => {
  const apps = path.join(q.dataRoot, "quorvel", "apps");
  // The assistant is a page of the local server: the test reaches nothing outside the machine.
  await call(driver, "CreateApp", "Assistente local", "assistente", "");
  mkdirSync(path.join(apps, "assistente"), { recursive: true });
  writeFileSync(path.join(apps, "assistente", "index.html"), "<!doctype html><title>IA de teste</title><h1>IA de teste</h1>");
  const aiURL = `http://127.0.0.1:${q.serverPort}/apps/assistente/`;
  const sql = `UPDATE config SET valor = 'IA local' WHERE category = 'ai' AND item = 'recent_name';`
    + `UPDATE config SET valor = '${aiURL}' WHERE category = 'ai' AND item = 'recent_url';`
    + "UPDATE config SET valor = '2026-03-05 14:07:09' WHERE category = 'ai' AND item = 'recent_at';";
  const r = spawnSync("sqlite3", [catalogueFile(q.dataRoot), sql], { encoding: "utf8" });
  assert.equal(r.status, 0, r.stderr);

  await call(driver, "CreateApp", "Controle de Vendas", "vendas", "Pedidos e clientes");
  await press(driver, '[data-action="refresh-apps"]');
  await until(driver, "return document.querySelector('.app-card [data-action=\"open-details\"][data-id=\"vendas\"]');", "o cartão do app");
  await press(driver, '.app-card [data-action="open-details"][data-id="vendas"]');
  await until(driver, "return document.querySelector('[data-action=\"set-tab\"][data-tab=\"ia\"]');", "as abas");
  await press(driver, '[data-action="set-tab"][data-tab="ia"]');
  await until(driver, "return document.querySelector('.assistant-tab')?.textContent.includes('Nenhum requisito cadastrado');", "a aba sem requisitos");

  // two requirements added and saved, the first deleted after the question
  for (const text of ["Cadastro de clientes", "Relatório mensal"]) {
    const before = (await savedCards(driver)).length;
    await (await newDraft(driver)).sendKeys(text);
    await press(driver, 'textarea[data-req-id^="draft-"] ~ .requirement-actions [data-action="save-requirement"]');
    await toastIs(driver, "Requisito salvo.");
    await until(driver, `return [...document.querySelectorAll('[data-requirement-card-id]')].filter((c) => !c.dataset.requirementCardId.startsWith('draft-')).length === ${before + 1} && !document.querySelector('[data-requirement-card-id^="draft-"]');`, "o requisito salvo");
  }
  let stored = await call(driver, "ListRequirements", "vendas");
  assert.deepEqual(stored.map((x) => x.content), ["Cadastro de clientes", "Relatório mensal"]);
  assert.deepEqual(await savedCards(driver), stored.map((x) => String(x.id)));
  await press(driver, `[data-action="delete-requirement"][data-id="${stored[0].id}"]`);
  assert.equal(await until(driver, "return document.querySelector('.dialog-layer-confirm .modal-content')?.textContent.trim();", "a pergunta"), "Apagar este requisito?");
  await press(driver, '.dialog-layer-confirm [data-action="confirm-accept"]');
  await until(driver, `return !document.querySelector('[data-requirement-card-id="${stored[0].id}"]');`, "o cartão apagado");
  stored = await call(driver, "ListRequirements", "vendas");
  assert.deepEqual(stored.map((x) => x.content), ["Relatório mensal"]);

  // the prompt copied: a paste into a new card gives the whole text
  await press(driver, '[data-action="copy-prompt"]');
  await toastIs(driver, "Prompt copiado.");
  await until(driver, "return document.querySelectorAll('.ai-link').length === 5;", "as IAs");
  const prompt = await call(driver, "GeneratePrompt", "vendas", "all");
  assert.match(prompt, /\nRequisito 1 \([^)]*\):\nRelatório mensal\n/);
  assert.doesNotMatch(prompt, /Cadastro de clientes/);
  const pasteInto = await newDraft(driver);
  await driver.actions().keyDown(Key.CONTROL).sendKeys("v").keyUp(Key.CONTROL).perform();
  const pasted = await until(driver, "const a = document.querySelector('textarea[data-req-id^=\"draft-\"]'); return a && a.value.length > 1000 ? a.value : '';", "o prompt colado");
  assert.equal(pasted, prompt);
  assert.ok(pasteInto);

  // the last assistant: explained first, then opened in the user's browser at its address
  assert.match(await until(driver, "return document.querySelector('[data-action=\"open-recent-ai\"]')?.closest('.flow-card').textContent;", "a última IA"), /IA local · 05\/03\/2026 14:07/);
  await press(driver, '[data-action="open-recent-ai"]');
  await until(driver, "return document.querySelector('.modal-title')?.textContent === 'Antes de abrir a IA';", "a explicação");
  await press(driver, '[data-action="ai-first-use-continue"]');
  for (let i = 0; i < 100 && !opened().includes(aiURL); i += 1) await new Promise((r) => setTimeout(r, 100));
  assert.deepEqual(opened(), [aiURL]);
  await until(driver, "return document.getElementById('importSource');", "o campo do código");
  const recent = await call(driver, "GetRecentAIProvider");
  assert.equal(recent.url, aiURL);

  // a pasted source becomes the page; the old page is kept as a version
  const old = "<!doctype html><title>Velho</title><p>velho</p>";
  writeFileSync(path.join(apps, "vendas", "index.html"), old);
  const source = "<!doctype html><title>Novo</title><h1>novo</h1>";
  await driver.findElement(By.id("importSource")).sendKeys(source);
  await until(driver, "return document.querySelector('[data-action=\"generate-app\"]');", "o botão Gerar / atualizar");
  await press(driver, '[data-action="generate-app"]');
  await toastIs(driver, "Aplicativo disponibilizado.");
  assert.equal(readFileSync(path.join(apps, "vendas", "index.html"), "utf8"), source);
  const versions = await call(driver, "ListVersions", "vendas");
  assert.equal(versions.length, 1);
  const kept = path.join(apps, "vendas", "versoes", versions[0].name);
  assert.equal(readFileSync(path.join(kept, "index.html"), "utf8"), old);
  assert.ok(readdirSync(kept).includes("index.html"));
  // the flow starts over: only the copy step (and the last assistant) show
  assert.equal(await driver.executeScript("return document.getElementById('importSource');"), null);
  await windowWith(driver, ".assistant-tab", "o gerenciador");
}, { env: { PATH: `${browserDir}:${process.env.PATH}` } }));
