// The manager's product update check against version documents served from the
// loopback: the offer of a newer version, the required update, and a site that
// does not answer.
import { test } from "node:test";
import assert from "node:assert/strict";
import http from "node:http";
import { mkdirSync } from "node:fs";
import path from "node:path";
import { By, Key } from "selenium-webdriver";
import { startQuorvel } from "./lib/quorvel.mjs";
import { painted, texts, until, windowWith, within } from "./lib/page.mjs";

const exe = process.env.QUORVEL_EXE;
const shots = path.join(path.dirname(exe || "."), "screenshots");

// The maker's site: path -> document text; every request is kept.
async function startSite(documents) {
  const requests = [];
  const server = http.createServer((req, res) => {
    requests.push({ path: req.url, agent: req.headers["user-agent"] });
    const body = documents[req.url];
    res.writeHead(body === undefined ? 404 : 200, { "Content-Type": "application/json; charset=utf-8" });
    res.end(body ?? "");
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const url = `http://127.0.0.1:${server.address().port}`;
  return { url, requests, close: () => new Promise((resolve) => server.close(resolve)) };
}

const cards = (driver) => driver.executeScript(
  "return [...document.querySelectorAll('.modal .version-card')].map((c) => [c.querySelector('.version-label').textContent, c.querySelector('strong').textContent]);");

test("a newer version shows the pill and its dialog", { timeout: 180000 }, async () => {
  const site = await startSite({
    "/download/version.json": JSON.stringify({ version: "v1.0.136", download_url: "http://127.0.0.1:1/novo.bin" }),
    "/download/minversion.json": "1.0.100",
  });
  const q = await startQuorvel({ exe, env: { QUORVEL_PRODUCT_SITE_URL: site.url } });
  try {
    const driver = await q.attach();
    await windowWith(driver, ".app-shell", "o gerenciador", 60000);
    // every change rebuilds the manager: the pill is looked up afresh each time
    const pill = () => driver.findElement(By.css(".app-menubar .toolbar-update-pill"));
    await until(driver, "return document.querySelector('.app-menubar .toolbar-update-pill');", "o aviso de atualização");
    assert.equal(await pill().getText(), "Tem atualização");
    // before the brand link, no dialog of its own accord
    assert.equal(await driver.executeScript("const p = document.querySelector('.toolbar-update-pill'); return p.nextElementSibling?.classList.contains('toolbar-brand-link');"), true);
    assert.equal(await driver.executeScript("return document.querySelectorAll('.modal').length;"), 0);
    assert.deepEqual(site.requests.map((r) => r.path).sort(), ["/download/minversion.json", "/download/version.json"]);
    assert.ok(site.requests.every((r) => r.agent === "Quorvel/1.0.135"), JSON.stringify(site.requests));
    await painted(driver);
    mkdirSync(shots, { recursive: true });
    await q.screenshot(path.join(shots, "update-pill.png"));

    await (await pill()).click();
    await until(driver, "return document.querySelector('.modal-title')?.textContent === 'Atualização disponível';", "o diálogo de atualização");
    assert.equal(await driver.executeScript("return document.querySelector('.modal-content p').textContent;"),
      "A versão atual é 1.0.135. Foi detectada uma versão 1.0.136 mais nova.");
    assert.deepEqual(await cards(driver), [["Versão atual", "1.0.135"], ["Nova versão", "1.0.136"]]);
    assert.match(await driver.executeScript("return document.querySelector('.modal-content').textContent;"),
      /Ao atualizar, o aplicativo será fechado\. Após término da atualização, basta abrir novamente o Quorvel\./);
    assert.deepEqual(await texts(driver, ".modal-foot button"), ["Depois", "Atualizar agora"]);
    await painted(driver);
    await q.screenshot(path.join(shots, "update-dialog.png"));
    await driver.findElement(By.xpath("//footer[@class='modal-foot']/button[normalize-space()='Depois']")).click();
    await until(driver, "return !document.querySelector('.modal');", "o diálogo fechado");

    // no updater lies beside this build: the failure is told and the program stays
    await (await pill()).click();
    await driver.findElement(By.css('[data-action="start-product-update"]')).click();
    await until(driver, "return document.querySelector('.modal-title')?.textContent === 'Atualização';", "o aviso do atualizador");
    assert.equal(await driver.executeScript("return document.querySelector('.modal-content').textContent.trim();"),
      "o arquivo update_quorvel não foi encontrado ao lado do Quorvel");
    // It still answers after telling the failure.
    await driver.executeScript("return window.quorvel.call('ListApps');");
    assert.equal(q.processes[0].exitCode, null, "the program still runs");
  } finally {
    await q.stop();
    await site.close();
  }
});

test("a minimum version above ours opens the required update and only lets the program end", { timeout: 180000 }, async () => {
  const site = await startSite({
    "/download/version.json": JSON.stringify({ latest_version: "1.2" }),
    "/download/minversion.json": JSON.stringify({ min_version: "1.1" }),
  });
  const q = await startQuorvel({ exe, env: { QUORVEL_PRODUCT_SITE_URL: site.url } });
  try {
    const driver = await q.attach();
    await windowWith(driver, ".app-shell", "o gerenciador", 60000);
    await until(driver, "return document.querySelector('.modal-title')?.textContent === 'Atualização obrigatória';", "a atualização obrigatória");
    const facts = await driver.executeScript(`const b = document.querySelector('.modal-backdrop');
      return { locked: b.classList.contains('modal-backdrop-locked'), action: b.dataset.action ?? null,
        close: Boolean(document.querySelector('.modal .modal-close')), pill: Boolean(document.querySelector('.toolbar-update-pill')),
        text: document.querySelector('.modal-content p').textContent,
        links: [...document.querySelectorAll('.modal-foot [data-action="open-link"]')].map((e) => e.dataset.url) };`);
    assert.deepEqual(facts, {
      locked: true, action: null, close: false, pill: false,
      text: "A versão atual 1.0.135 não pode mais ser utilizada. Você deve baixar a versão mais nova do aplicativo Quorvel.",
      links: [site.url, `${site.url}/suporte`, "https://wa.me/5500000000000"],
    });
    assert.deepEqual(await cards(driver), [["Versão atual", "1.0.135"], ["Versão mínima", "1.1"], ["Versão mais nova detectada", "1.2"]]);
    assert.deepEqual(await texts(driver, ".modal-foot button"), ["Site do produto", "Central de atendimento", "Nosso Whatsapp", "Fechar"]);
    await painted(driver);
    mkdirSync(shots, { recursive: true });
    await q.screenshot(path.join(shots, "update-required.png"));

    // neither Escape nor a click beside the notice closes it
    await driver.actions().sendKeys(Key.ESCAPE).perform();
    await driver.actions().move({ x: 4, y: 4, origin: "viewport" }).click().perform();
    await painted(driver);
    assert.equal(await driver.executeScript("return document.querySelector('.modal-title')?.textContent;"), "Atualização obrigatória");

    // "Fechar" ends the program
    const proc = q.processes[0];
    try {
      await driver.findElement(By.css('.modal-foot [data-action="close-app"]')).click();
    } catch (err) {
      // the window may be gone before the driver hears back about the click
      if (err?.name !== "NoSuchWindowError") throw err;
    }
    const ended = await within(proc.exited, 30000);
    assert.deepEqual(ended, { code: 0, signal: null }, "the program ended after Fechar");
  } finally {
    await q.stop();
    await site.close();
  }
});

test("a site that does not answer shows nothing and logs why", { timeout: 180000 }, async () => {
  // the tests' default site: an address of the loopback where nothing listens
  const q = await startQuorvel({ exe });
  try {
    const proc = q.processes[0];
    const driver = await q.attach();
    await windowWith(driver, ".app-shell", "o gerenciador", 60000);
    await q.waitForError(proc, /^product update: latest version: GET http:\/\/127\.0\.0\.1:9\/download\/version\.json: .+$/m);
    await q.waitForError(proc, /^product update: minimum version: GET http:\/\/127\.0\.0\.1:9\/download\/minversion\.json: .+$/m);
    assert.equal(await driver.executeScript("return document.querySelectorAll('.toolbar-update-pill, .modal').length;"), 0);
    assert.deepEqual(await driver.executeScript("return window.quorvel.call('CheckProductUpdate');"), {
      checked: false, available: false, required: false, current_version: "1.0.135",
      latest_version: "", minimum_version: "", download_url: "", message: "",
    });
  } finally {
    await q.stop();
  }
});
