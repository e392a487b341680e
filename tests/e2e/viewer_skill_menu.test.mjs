// A viewer skill menu calls the local server from the front end's own origin:
// the call must get through the cross-origin checks and reach the skill
// interface, whose answer the page can read.
import { test } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, writeFileSync } from "node:fs";
import path from "node:path";
import { By } from "selenium-webdriver";
import { startQuorvel } from "./lib/quorvel.mjs";
import { until, windowWith } from "./lib/page.mjs";

const exe = process.env.QUORVEL_EXE;

test("the task-scheduler menu of an app window reaches the local server", { timeout: 240000 }, async () => {
  const q = await startQuorvel({ exe, args: [] });
  try {
    const driver = await q.attach();
    await windowWith(driver, ".app-shell", "o gerenciador", 60000);
    await driver.executeScript("return window.quorvel.call('CreateApp', 'Agenda', 'agenda', '');");
    await driver.executeScript("return window.quorvel.call('SetAppSkills', 'agenda', ['task_scheduler']);");
    const folder = path.join(q.dataRoot, "quorvel", "apps", "agenda");
    mkdirSync(folder, { recursive: true });
    writeFileSync(path.join(folder, "index.html"), "<!doctype html><meta charset=utf-8><title>Agenda</title><h1>Agenda</h1>");

    q.launch(["--open-app", "agenda"]);
    await windowWith(driver, ".viewer-shell .viewer-frame", "a janela do app", 60000);
    assert.equal(await driver.executeScript("return location.origin;"), "quorvel://app");
    // Every answer the page's own requests get, as the page sees it.
    await driver.executeScript(`
      window.__seen = [];
      const real = window.fetch.bind(window);
      window.fetch = async (url, init) => {
        try {
          const r = await real(url, init);
          window.__seen.push([(init && init.method) || 'GET', String(url), r.status]);
          return r;
        } catch (e) {
          window.__seen.push([(init && init.method) || 'GET', String(url), 'falhou: ' + e.message]);
          throw e;
        }
      };`);

    await driver.findElement(By.css('[data-menu="viewer-file"]')).click();
    await until(driver, "return document.querySelector('[data-action=\"open-task-scheduler\"]');", "o menu Arquivo com Agendamentos do Windows");
    await driver.findElement(By.css('[data-action="open-task-scheduler"]')).click();
    await until(driver, "return window.__seen.length > 0;", "a chamada da habilidade");
    // This build has no task-scheduler work yet: the skill interface answers
    // that, and the answer is readable, so the call got through.
    assert.deepEqual(await driver.executeScript("return window.__seen;"),
      [["POST", `http://127.0.0.1:${q.serverPort}/__quorvel__/api/skills/agenda/task-scheduler/submit`, 404]]);
    await until(driver, "return document.querySelector('.toast')?.textContent === '404 page not found';", "o aviso com a resposta do servidor");
  } finally {
    await q.stop();
  }
});
