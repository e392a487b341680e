// An app page drives the internal browser through its skill: its jobs start a
// real browser window process (the program's own executable with
// --open-internal-browser) on the data root of the process that runs them, two
// jobs at once start one (so do a job and another process's window call), and
// the results carry the loopback page's address
// and title, a script's value and the page's capture. A distribution starts
// its browser from its own file, on its own data root.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { existsSync, mkdirSync, readFileSync, readdirSync, readlinkSync, writeFileSync } from "node:fs";
import http from "node:http";
import path from "node:path";
import { By } from "selenium-webdriver";
import { freePort, startQuorvel } from "./lib/quorvel.mjs";
import { sleep, until, windowWith } from "./lib/page.mjs";
import { asFreshUser, distributionOf } from "./lib/distribution.mjs";

const exe = process.env.QUORVEL_EXE;
const X11 = { WAYLAND_DISPLAY: "", XDG_SESSION_TYPE: "x11" };

// Loopback pages of the test's own, each with its title.
async function startPages() {
  const pages = {
    "/a": "<!doctype html><html><head><meta charset=utf-8><title>Página A</title></head><body><p>texto da página a</p></body></html>",
    "/b": "<!doctype html><html><head><meta charset=utf-8><title>Página B</title></head><body><p>b</p></body></html>",
  };
  const server = http.createServer((req, res) => {
    const body = pages[req.url.split("?")[0]];
    res.writeHead(body ? 200 : 404, { "Content-Type": "text/html; charset=utf-8", "Cache-Control": "no-store" });
    res.end(body ?? "nada");
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const base = `http://127.0.0.1:${server.address().port}`;
  // Closing also ends the connections the browsers keep open, so nothing holds the test process.
  return { url: (p) => base + p, close: () => new Promise((resolve) => { server.close(resolve); server.closeAllConnections(); }) };
}

// Live browser window processes of one data folder (APPDATA), found by their command line.
function browserProcesses(appdata) {
  const out = [];
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const cmd = readFileSync(`/proc/${entry}/cmdline`, "utf8").split("\0");
      if (!cmd.includes("--open-internal-browser")) continue;
      const env = readFileSync(`/proc/${entry}/environ`, "utf8").split("\0");
      if (env.includes(`APPDATA=${appdata}`)) out.push({ pid: Number(entry), exe: cmd[0], cwd: readlinkSync(`/proc/${entry}/cwd`) });
    } catch { /* gone, or not ours */ }
  }
  return out;
}

function killAll(appdata) {
  for (const { pid } of browserProcesses(appdata)) { try { process.kill(pid, "SIGKILL"); } catch { /* gone */ } }
}

// Skill jobs as the app's own page runs them (the driver inside its frame):
// every body submitted at once, then each job polled until it ends.
function jobs(driver, bodies, app = "current") {
  return driver.executeAsyncScript(`
    const done = arguments[arguments.length - 1];
    const one = async (body) => {
      const sent = await fetch('/__quorvel__/api/skills/' + arguments[1] + '/internal-browser/submit', {
        method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) });
      const text = await sent.text();
      if (sent.status !== 200) return { refused: sent.status, text: text.trim() };
      const accepted = JSON.parse(text);
      for (let i = 0; i < 1200; i++) {
        const j = await (await fetch(accepted.poll_url)).json();
        if (j.status !== 'pending' && j.status !== 'running') return j;
        await new Promise((r) => setTimeout(r, 50));
      }
      return { status: 'still running' };
    };
    Promise.all(arguments[0].map(one)).then(done, (e) => done([{ status: 'failed: ' + e.message }]));`, bodies, app);
}
const job = async (driver, body, app) => (await jobs(driver, [body], app))[0];

async function intoAppFrame(driver, title, window = ".viewer-shell .viewer-frame") {
  // A job that starts the browser process waits for it up to 15 s.
  await driver.manage().setTimeouts({ script: 120000 });
  await windowWith(driver, window, "a janela do app", 90000);
  await driver.switchTo().frame(driver.findElement(By.css(".viewer-frame")));
  await until(driver, `return document.title === ${JSON.stringify(title)};`, "a página do app no quadro", 30000);
}

function launchStateIn(root) {
  const file = path.join(root, "sys", "internal-browser-window.json");
  return existsSync(file) ? JSON.parse(readFileSync(file, "utf8")) : null;
}

test("an app page opens, runs, captures and closes the internal browser through its skill", { timeout: 280000 }, async () => {
  const q = await startQuorvel({ exe, args: [], env: X11 });
  // The window manager runs in the test's session: stop() ends it.
  spawn("openbox", [], { env: q.session.env, stdio: "ignore" });
  const pages = await startPages();
  try {
    const driver = await q.attach();
    await windowWith(driver, ".app-shell", "o gerenciador", 60000);
    await driver.executeScript("return window.quorvel.call('CreateApp', 'Navegação', 'nav', '');");
    await driver.executeScript("return window.quorvel.call('SetAppSkills', 'nav', ['internal_browser']);");
    await driver.executeScript("return window.quorvel.call('CreateApp', 'Sem Habilidade', 'sem', '');");
    const folder = path.join(q.dataRoot, "quorvel", "apps", "nav");
    mkdirSync(folder, { recursive: true });
    writeFileSync(path.join(folder, "index.html"), "<!doctype html><meta charset=utf-8><title>Nav</title><h1>Nav</h1>");
    q.launch(["--open-app", "nav"]);
    await intoAppFrame(driver, "Nav");

    // Its page naming another app gets no job and starts nothing.
    const refused = await job(driver, { action: "open", url: pages.url("/a") }, "sem");
    assert.deepEqual(refused, { refused: 403, text: "a página do app nav não pode agir pelo app sem" });
    const root = path.join(q.dataRoot, "quorvel");
    assert.equal(launchStateIn(root), null);
    assert.deepEqual(browserProcesses(q.dataRoot), []);

    // Two opens at once, with no browser process yet: one is started.
    const opened = await jobs(driver, [
      { action: "open", url: pages.url("/a"), wait_ms: 0 },
      { action: " OPEN ", url: pages.url("/a"), timeout_seconds: "30" },
    ]);
    for (const j of opened) {
      assert.equal(j.status, "success", JSON.stringify(j));
      assert.equal(j.message, "Navegador Interno aberto com sucesso.");
      assert.equal(j.result.skill, "internal-browser");
      assert.equal(j.result.action, "open");
      assert.equal(j.result.url, pages.url("/a"));
      assert.equal(j.result.status.open, true);
      assert.equal(j.result.status.window_state, "normal");
    }
    // The one with a settle time reports the loaded page.
    assert.equal(opened[1].result.status.url, pages.url("/a"));
    assert.equal(opened[1].result.status.title, "Página A");
    const running = browserProcesses(q.dataRoot);
    assert.equal(running.length, 1, JSON.stringify(running));
    assert.equal(running[0].exe, exe);
    assert.equal(running[0].cwd, path.dirname(exe));
    assert.equal(launchStateIn(root).pid, running[0].pid);

    let j = await job(driver, { action: "execute", script: " document.title + ' | ' + document.querySelector('p').textContent ", wait_ms: 0 });
    assert.equal(j.status, "success", JSON.stringify(j));
    assert.equal(j.message, "JavaScript executado no Navegador Interno.");
    assert.deepEqual(j.result.execution, {
      url: pages.url("/a"), title: "Página A", result_type: "string",
      result_text: "Página A | texto da página a", result_json: JSON.stringify("Página A | texto da página a"),
    });
    assert.equal("url" in j.result, false);

    j = await job(driver, { action: "capture", wait_ms: 0 });
    assert.equal(j.status, "success", JSON.stringify(j));
    assert.equal(j.message, "Conteudo capturado no Navegador Interno.");
    assert.equal(j.result.capture.url, pages.url("/a"));
    assert.equal(j.result.capture.title, "Página A");
    assert.match(j.result.capture.source, /<title>Página A<\/title>/);
    assert.match(j.result.capture.rendered_html, /<p>texto da página a<\/p>/);
    assert.match(j.result.capture.text, /texto da página a/);

    j = await job(driver, { action: "navigate", url: pages.url("/b") });
    assert.equal(j.status, "success", JSON.stringify(j));
    assert.equal(j.result.status.title, "Página B");
    assert.equal(browserProcesses(q.dataRoot).length, 1);

    // A refusal of the route: no job.
    const bad = await job(driver, { action: "execute", script: "   " });
    assert.deepEqual(bad, { refused: 400, text: "script obrigatorio para execute no Navegador Interno" });

    j = await job(driver, { action: "close" });
    assert.equal(j.status, "success", JSON.stringify(j));
    assert.equal(j.message, "Navegador Interno fechado.");
    assert.deepEqual(j.result.status, { open: false, url: "", title: "", window_state: "", x: 0, y: 0, width: 0, height: 0 });
    const gone = async () => {
      for (let i = 0; i < 100 && browserProcesses(q.dataRoot).length; i += 1) await sleep(100);
      return browserProcesses(q.dataRoot);
    };
    assert.deepEqual(await gone(), []);

    // With none running, close starts one only to end it.
    j = await job(driver, { action: "close" });
    assert.equal(j.status, "success", JSON.stringify(j));
    assert.equal(j.result.status.open, false);
    assert.deepEqual(await gone(), []);

    // Two processes at once: the app window's own client (its front end's
    // OpenInternalBrowserWindow) and the job in the process that owns the port.
    await driver.switchTo().defaultContent();
    const both = await driver.executeAsyncScript(`
      const done = arguments[arguments.length - 1];
      const menu = window.quorvel.call('OpenInternalBrowserWindow').then(() => 'aberto', (e) => 'falha: ' + e.message);
      const skill = (async () => {
        // As the window's skill menus ask, with the app's secret.
        const headers = { 'Content-Type': 'application/json',
                          'X-Quorvel-App-Secret': await window.quorvel.call('LaunchAppSecret') };
        const base = 'http://127.0.0.1:${q.serverPort}/__quorvel__/api/skills/';
        const sent = await fetch(base + 'nav/internal-browser/submit', {
          method: 'POST', headers, body: JSON.stringify({ url: arguments[0] }) });
        const accepted = await sent.json();
        for (;;) {
          const j = await (await fetch(accepted.poll_url, { headers })).json();
          if (j.status !== 'pending') return j.status + ' ' + j.message;
          await new Promise((r) => setTimeout(r, 50));
        }
      })();
      Promise.all([menu, skill]).then(done, (e) => done(['falha: ' + e.message]));`, pages.url("/a"));
    assert.deepEqual(both, ["aberto", "success Navegador Interno aberto com sucesso."]);
    const started = browserProcesses(q.dataRoot);
    assert.equal(started.length, 1, JSON.stringify(started));
    assert.equal(launchStateIn(root).pid, started[0].pid);
  } finally {
    killAll(q.dataRoot);
    await q.stop();
    await pages.close();
  }
});

test("a distributed app starts its browser from its own file, on its own data root", { timeout: 280000 }, async () => {
  const port = await freePort();
  const pages = await startPages();
  try {
    await asFreshUser(async ({ folder, appdata, ...user }) => {
      const dist = path.join(folder, "navegador-demo");
      writeFileSync(dist, distributionOf(readFileSync(exe), {
        app_id: "navdemo", name: "Navegador Demo", description: "", vendor_name: "", vendor_email: "",
        vendor_site_url: "", support_channel: "", white_label: false, distribution_id: "", generated_at: "",
        product_site_url: "", local_server_port: port, bundle_sha1: "", skills: ["internal_browser"],
      }, {
        "app/index.html": "<!doctype html><meta charset=utf-8><title>Demo</title><h1>Demo</h1>",
      }), { mode: 0o755 });
      const root = path.join(appdata, "quorvel", "distributed", "navdemo-sem-licenca");
      const q = await startQuorvel({ exe: dist, args: [], serverPort: null, env: { ...X11, ...user.env, APPDATA: appdata } });
      // The window manager runs in the test's session: stop() ends it.
      spawn("openbox", [], { env: q.session.env, stdio: "ignore" });
      try {
        const driver = await q.attach();
        await intoAppFrame(driver, "Demo", ".viewer-frame");
        const j = await job(driver, { action: "open", url: pages.url("/a") });
        assert.equal(j.status, "success", JSON.stringify(j));
        assert.equal(j.result.status.url, pages.url("/a"));
        assert.equal(j.result.status.title, "Página A");
        const running = browserProcesses(appdata);
        assert.equal(running.length, 1, JSON.stringify(running));
        assert.equal(running[0].exe, dist);
        assert.equal(launchStateIn(root)?.pid, running[0].pid);
        assert.equal(existsSync(path.join(appdata, "quorvel", "sys", "internal-browser-window.json")), false);
        // The app's window kept its page while the browser process started.
        assert.equal(await driver.executeScript("return document.querySelector('h1').textContent;"), "Demo");
        const closed = await job(driver, { action: "close" });
        assert.equal(closed.status, "success", JSON.stringify(closed));
      } finally {
        killAll(appdata);
        await q.stop();
      }
    });
  } finally {
    await pages.close();
  }
});
