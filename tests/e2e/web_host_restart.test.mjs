// The web host dies under open windows: each window process starts a new one
// and reopens its window with its page, the local server answering all along;
// a host that keeps dying ends the window processes with a message.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { mkdirSync, writeFileSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { hostPidsOf, startQuorvel } from "./lib/quorvel.mjs";
import { poll, sleep, until, windowWith, within } from "./lib/page.mjs";

const exe = process.env.QUORVEL_EXE;

async function withManagerAndApp(q) {
  let driver = await q.attach();
  await windowWith(driver, ".app-shell", "o gerenciador", 60000);
  await driver.executeScript("return window.quorvel.call('CreateApp', 'Notas da Loja', 'notas', 'Recados');");
  const folder = path.join(q.dataRoot, "quorvel", "apps", "notas");
  mkdirSync(folder, { recursive: true });
  writeFileSync(path.join(folder, "index.html"), "<!doctype html><meta charset=utf-8><title>Notas</title><h1>Notas do balcão</h1>");
  const app = q.launch(["--open-app", "notas"]);
  await windowWith(driver, ".viewer-shell .viewer-frame", "a janela do app", 60000);
  return { driver, manager: q.processes[0], app };
}

// Asks the local server's status route every 100 ms until stopped; the failures.
function pollServer(port) {
  const failures = [];
  let running = true;
  const done = (async () => {
    while (running) {
      try {
        const r = await fetch(`http://127.0.0.1:${port}/__quorvel__/status`, { signal: AbortSignal.timeout(5000) });
        if (r.status !== 200) failures.push(`status ${r.status}`);
      } catch (e) {
        failures.push(String(e));
      }
      await sleep(100);
    }
  })();
  return { failures, stop: async () => { running = false; await done; } };
}

async function killHost(q, timeoutMs = 10000) {
  const pids = await poll(() => { const found = hostPidsOf(q.dataRoot); return found.length ? found : null; }, "o hospedeiro web", { ms: timeoutMs, every: 50 });
  assert.equal(pids.length, 1, `web hosts: ${pids}`);
  process.kill(pids[0], "SIGKILL");
  return pids[0];
}

test("a killed web host brings the manager and the app window back with their pages", { timeout: 240000 }, async () => {
  const q = await startQuorvel({ exe, args: [] });
  try {
    const { manager, app } = await withManagerAndApp(q);
    const server = pollServer(q.serverPort);
    const dead = await killHost(q);
    const started = Date.now();
    const driver = await q.attach();
    await windowWith(driver, ".app-shell", "o gerenciador de volta", 30000);
    const managerBack = Date.now() - started;
    await windowWith(driver, ".viewer-shell .viewer-frame", "a janela do app de volta", 30000);
    const frame = await until(driver, "const f = document.querySelector('.viewer-frame'); return f && f.src;", "o quadro do app");
    const appBack = Date.now() - started;
    await server.stop();
    const load = os.loadavg()[0];
    console.log(`windows back after the host died: manager ${managerBack} ms, app ${appBack} ms (load ${load.toFixed(1)})`);
    // About 2.5 s here; the bound only has to tell a restart from the 40 s of retries a
    // lost host once cost, also with the rest of the suite running beside it (8.3 s
    // once at load 12.7). A machine loaded past its cores gets that much longer.
    const limit = 10000 * Math.max(1, load / os.cpus().length);

    assert.equal(frame, `http://127.0.0.1:${q.serverPort}/apps/notas/`);
    assert.ok(appBack < limit, `the windows took ${appBack} ms to come back (limit ${Math.round(limit)} ms)`);
    assert.deepEqual(server.failures, [], "the local server stopped answering");
    assert.equal(manager.exitCode, null);
    assert.equal(app.exitCode, null);
    assert.notDeepEqual(hostPidsOf(q.dataRoot), [dead]);
    for (const p of [manager, app]) await q.waitForError(p, /the web host ended unexpectedly; starting it again and reopening the window/);
    // The manager still works: a call reaches the same App.
    await windowWith(driver, ".app-shell", "o gerenciador");
    const apps = await driver.executeScript("return await window.quorvel.call('ListApps');");
    assert.deepEqual(apps.map((a) => a.id), ["notas"]);
  } finally {
    await q.stop();
  }
});

test("a web host that dies three times in a minute ends the windows with a message", { timeout: 240000 }, async () => {
  const q = await startQuorvel({ exe, args: [] });
  try {
    const { manager, app } = await withManagerAndApp(q);
    let last = 0;
    for (let death = 1; death <= 3; death++) {
      await poll(() => (hostPidsOf(q.dataRoot)[0] ?? last) !== last, "um novo hospedeiro web", { ms: 20000, every: 50 });
      last = await killHost(q);
      // The next host must have shown both windows again before it dies.
      if (death < 3) {
        const driver = await q.attach();
        await windowWith(driver, ".app-shell", "o gerenciador", 30000);
        await windowWith(driver, ".viewer-shell .viewer-frame", "a janela do app", 30000);
      }
    }
    const xdo = (...args) => spawnSync("xdotool", args, { env: { ...process.env, DISPLAY: q.display }, encoding: "utf8" });
    const boxes = () => xdo("search", "--onlyvisible", "--name", "^Quorvel$").stdout.split("\n").filter(Boolean);
    await poll(() => boxes().length >= 2, "as duas mensagens", { every: 100 });
    assert.equal(boxes().length, 2, "one message per window process");
    for (const p of [manager, app]) {
      await q.waitForError(p, /web host: o processo que mostra as janelas terminou 3 vezes em menos de um minuto/);
      assert.equal(p.exitCode, null, "it ended before its message was read");
    }
    // No host was started a fourth time (the message is told once that is decided).
    assert.deepEqual(hostPidsOf(q.dataRoot), []);
    for (const box of boxes()) xdo("windowfocus", box, "key", "Return");
    for (const p of [manager, app]) {
      const exited = await within(p.exited, 20000);
      assert.deepEqual(exited, { code: 1, signal: null });
    }
  } finally {
    await q.stop();
  }
});
