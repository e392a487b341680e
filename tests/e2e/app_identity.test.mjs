// An app acts only as itself: its page in its own window runs a skill through
// the prompt's own helper (the "current" path), while a frame inside it, the
// page of an app without the skill naming the other app in every way a
// request can, and the manager's front end are all refused and run nothing.
import { test } from "node:test";
import assert from "node:assert/strict";
import { existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import path from "node:path";
import { By } from "selenium-webdriver";
import { startQuorvel } from "./lib/quorvel.mjs";
import { until, windowWith } from "./lib/page.mjs";

const exe = process.env.QUORVEL_EXE;
const source = path.dirname(path.dirname(path.dirname(new URL(import.meta.url).pathname)));

// The helper the advanced-commands prompt gives pages, as the prompt writes it.
function promptHelper() {
  const text = readFileSync(path.join(source, "prompts", "skill_advanced_commands.txt"), "utf8");
  const start = text.indexOf("async function chamarHabilidade");
  const end = text.indexOf("\n}\n", start);
  assert.ok(start > 0 && end > start, "a função do prompt");
  return text.slice(start, end + 2);
}

// Runs `body` (an async function's text) in the current frame and gives its value.
function inPage(driver, body, ...args) {
  return driver.executeAsyncScript(`
    const done = arguments[arguments.length - 1];
    (async (...args) => { ${body} })(...Array.prototype.slice.call(arguments, 0, -1))
      .then(done, (e) => done({ thrown: String(e && e.message || e) }));`, ...args);
}

// Every way a page can name another app, each as (submission address, fetch options).
const impostures = (port, victim) => [
  [`/__quorvel__/api/skills/${victim}/advanced-commands/submit`, {}],
  [`/__quorvel__/api/skills/current/advanced-commands/submit?app_id=${victim}`, {}],
  [`/__quorvel__/api/skills/advanced-commands/submit`, { headers: { "X-Quorvel-App-ID": victim } }],
  [`/__quorvel__/api/skills/current/advanced-commands/submit`, { referrer: `/apps/${victim}/index.html` }],
  [`http://127.0.0.1:${port}/__quorvel__/api/skills/${victim}/advanced-commands/submit`, {}],
];

test("only an app's own page in its window acts for it", { timeout: 300000 }, async () => {
  const q = await startQuorvel({ exe, args: [] });
  try {
    const driver = await q.attach();
    await windowWith(driver, ".app-shell", "o gerenciador", 60000);
    for (const [name, id] of [["Dono", "dono"], ["Intrusa", "intrusa"]])
      await driver.executeScript(`return window.quorvel.call('CreateApp', '${name}', '${id}', '');`);
    await driver.executeScript("return window.quorvel.call('SetAppSkills', 'dono', ['advanced_commands']);");
    const apps = path.join(q.dataRoot, "quorvel", "apps");
    const marker = path.join(q.dataRoot, "intrusa-rodou");
    mkdirSync(path.join(apps, "dono"), { recursive: true });
    mkdirSync(path.join(apps, "intrusa"), { recursive: true });
    writeFileSync(path.join(apps, "dono", "index.html"),
      `<!doctype html><meta charset=utf-8><title>Dono</title><h1>Dono</h1>\n<script>\n${promptHelper()}\n</script>\n` +
      `<iframe id="dentro" src="dentro.html"></iframe>`);
    writeFileSync(path.join(apps, "dono", "dentro.html"), "<!doctype html><meta charset=utf-8><p>dentro</p>");
    writeFileSync(path.join(apps, "intrusa", "index.html"), "<!doctype html><meta charset=utf-8><title>Intrusa</title><h1>Intrusa</h1>");

    // The manager's front end holds no app's secret.
    const fromManager = await inPage(driver, `
      const r = await fetch('http://127.0.0.1:${q.serverPort}/__quorvel__/api/skills/dono/advanced-commands/submit', {
        method: 'POST', headers: { 'Content-Type': 'application/json' }, body: args[0] });
      return [r.status, (await r.text()).trim()];`, JSON.stringify({ action: "run_command", command: "touch", args: [marker] }));
    assert.deepEqual(fromManager, [403, "requisição sem a chave do app: só a página do próprio app, aberta na janela do Quorvel, pode agir por ele"]);

    // The owner's page, written from the prompt, runs its command through "current".
    q.launch(["--open-app", "dono"]);
    await windowWith(driver, ".viewer-shell .viewer-frame", "a janela do dono", 60000);
    await driver.switchTo().frame(driver.findElement(By.css(".viewer-frame")));
    await until(driver, "return typeof chamarHabilidade === 'function' && document.querySelector('h1')?.textContent === 'Dono';", "a página do dono");
    const job = await inPage(driver, "return await chamarHabilidade('advanced-commands', args[0]);",
      { action: "run_command", command: "echo", args: ["feito pelo dono"] });
    assert.equal(job.status, "success", JSON.stringify(job));
    assert.equal(job.app_id, "dono");
    assert.equal(job.result.stdout, "feito pelo dono");
    // XMLHttpRequest gets the secret the same way.
    const byXHR = await inPage(driver, `
      const x = new XMLHttpRequest();
      x.open('POST', '/__quorvel__/api/skills/current/advanced-commands/submit');
      x.setRequestHeader('Content-Type', 'application/json');
      await new Promise((r) => { x.onloadend = r; x.send(args[0]); });
      return x.status;`, JSON.stringify({ action: "run_command", command: "echo", args: ["xhr"] }));
    assert.equal(byXHR, 200);
    // The secret is nowhere the page can read it.
    const visible = await inPage(driver, `
      const own = Object.keys(window).filter((k) => /secret|quorvel/i.test(k));
      return [own, String(window.fetch).includes(args[0]), document.documentElement.outerHTML.includes(args[0]),
              JSON.stringify(localStorage).includes(args[0]), location.href.includes(args[0])];`,
      readFileSync(path.join(q.dataRoot, "quorvel", "sys", "app-secrets", "dono"), "utf8").trim());
    assert.deepEqual(visible, [[], false, false, false, false]);
    // A frame inside the owner's page is not the owner's page.
    await driver.switchTo().frame(driver.findElement(By.css("#dentro")));
    const fromFrame = await inPage(driver, `
      const r = await fetch('/__quorvel__/api/skills/current/advanced-commands/submit', {
        method: 'POST', headers: { 'Content-Type': 'application/json', 'X-Quorvel-App-ID': 'dono' }, body: args[0] });
      return [r.status, (await r.text()).trim()];`, JSON.stringify({ action: "run_command", command: "touch", args: [marker] }));
    assert.deepEqual(fromFrame, [403, "requisição sem a chave do app: só a página do próprio app, aberta na janela do Quorvel, pode agir por ele"]);
    await driver.switchTo().defaultContent();

    // An app without the skill, in its own window, naming the owner every way it can.
    q.launch(["--open-app", "intrusa"]);
    await windowWith(driver, ".viewer-shell .viewer-frame[title='Intrusa']", "a janela da intrusa", 60000);
    await driver.switchTo().frame(driver.findElement(By.css(".viewer-frame")));
    await until(driver, "return document.querySelector('h1')?.textContent === 'Intrusa';", "a página da intrusa");
    const body = JSON.stringify({ action: "run_command", command: "touch", args: [marker] });
    for (const [address, options] of impostures(q.serverPort, "dono")) {
      const answer = await inPage(driver, `
        const o = args[1];
        const r = await fetch(args[0], { ...o, method: 'POST', headers: { 'Content-Type': 'application/json', ...(o.headers || {}) }, body: args[2] });
        return [r.status, (await r.text()).trim()];`, address, options, body);
      assert.deepEqual(answer, [403, "a página do app intrusa não pode agir pelo app dono"], address);
    }
    // As itself it is simply an app without the skill; the owner's job is none of its business.
    const asItself = await inPage(driver, `
      const r = await fetch('/__quorvel__/api/skills/current/advanced-commands/submit', { method: 'POST', body: args[0] });
      const poll = await fetch('/__quorvel__/api/skills/jobs/' + args[1]);
      return [r.status, (await r.text()).trim(), poll.status, (await poll.text()).trim()];`, body, job.id);
    assert.deepEqual(asItself, [403, "este app não tem a habilidade Comandos avançados habilitada", 404, "processamento não encontrado"]);
    assert.equal(existsSync(marker), false, "nenhum comando da intrusa rodou");
  } finally {
    await q.stop();
  }
});
