// A viewer skill menu calls the local server from the front end's own origin:
// the call must get through the cross-origin checks and reach the skill
// interface, whose answer the page can read.
import { test } from "node:test";
import assert from "node:assert/strict";
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { By } from "selenium-webdriver";
import { startQuorvel } from "./lib/quorvel.mjs";
import { entryNamed, until, windowWith } from "./lib/page.mjs";

const exe = process.env.QUORVEL_EXE;

test("the task-scheduler menu of an app window reaches the local server", { timeout: 240000 }, async () => {
  // Stand-ins for the user's crontab and terminal, so the test neither reads
  // the machine's crontab nor opens a window of its own.
  const home = mkdtempSync(path.join(os.tmpdir(), "quorvel-e2e-home-"));
  const bin = path.join(home, "bin");
  mkdirSync(bin);
  writeFileSync(path.join(bin, "crontab"),
    `#!/bin/sh\nif [ -e "$HOME/crontab-fails" ]; then echo 'crontab: simulated failure' >&2; exit 2; fi\n` +
    `echo "no crontab for tester" >&2\nexit 1\n`);
  writeFileSync(path.join(bin, "x-terminal-emulator"), `#!/bin/sh\nprintf '%s\\n' "$@" > "$HOME/terminal-args"\n`);
  chmodSync(path.join(bin, "crontab"), 0o755);
  chmodSync(path.join(bin, "x-terminal-emulator"), 0o755);
  const q = await startQuorvel({ exe, args: [], env: { HOME: home, PATH: `${bin}:${process.env.PATH}` } });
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
    (await until(driver, entryNamed("Tarefas agendadas"), "o menu Arquivo com Tarefas agendadas")).click();
    await until(driver, "return document.querySelector('.toast')?.textContent === 'Tarefas agendadas abertas.';", "o aviso de agendador aberto");
    const seen = await driver.executeScript("return window.__seen;");
    assert.deepEqual(seen[0].slice(0, 2), ["POST", `http://127.0.0.1:${q.serverPort}/__quorvel__/api/skills/agenda/task-scheduler/submit`]);
    assert.ok(seen.every(([, , status]) => status >= 200 && status < 300), JSON.stringify(seen));
    // The terminal shows a listing read-only: "sh -c" with a file, no editor.
    const terminalArgs = readFileSync(path.join(home, "terminal-args"), "utf8").split("\n");
    assert.deepEqual(terminalArgs.slice(0, 3), ["-e", "sh", "-c"]);
    assert.ok(existsSync(terminalArgs[5]), terminalArgs.join(" | "));

    // A crontab that cannot be read shows the failure text instead.
    writeFileSync(path.join(home, "crontab-fails"), "");
    await driver.findElement(By.css('[data-menu="viewer-file"]')).click();
    (await until(driver, entryNamed("Tarefas agendadas"), "o menu Arquivo de novo")).click();
    await until(driver,
      "return document.querySelector('.toast')?.textContent === 'não foi possível abrir as tarefas agendadas: crontab -l falhou: exit status 2 (crontab: simulated failure)';",
      "o aviso com a falha");
  } finally {
    await q.stop();
    rmSync(home, { recursive: true, force: true });
  }
});
