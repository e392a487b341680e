// The browser window as its user meets it: the manager's Sistema menu starts a
// browser process of its own, and a browser window on its placeholder shows
// the notices and page artifacts sent to it as text, whatever markup they hold.
import { test } from "node:test";
import assert from "node:assert/strict";
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import os from "node:os";
import http from "node:http";
import path from "node:path";
import { By } from "selenium-webdriver";
import { startQuorvel } from "./lib/quorvel.mjs";
import { TEST_CHANNEL_ENV, openHostChannel } from "./lib/host_channel.mjs";
import { click, overlap, rects, sleep, texts, until, waitToast, windowWith } from "./lib/page.mjs";

const exe = process.env.QUORVEL_EXE;
const HELP = "Use o menu Sistema ou a habilidade internal_browser para abrir uma URL, executar JavaScript e extrair fonte, HTML renderizado e texto.";
// Markup that would mark the page if it ever became an element.
const HOSTILE = '<img src=x onerror="window.__quorvelHit = true">';

const launchStateFile = (dataRoot) => path.join(dataRoot, "quorvel", "sys", "internal-browser-window.json");

function launchRecord(dataRoot) {
  try {
    return JSON.parse(readFileSync(launchStateFile(dataRoot), "utf8"));
  } catch {
    return null;
  }
}

function commandLine(pid) {
  try {
    return readFileSync(`/proc/${pid}/cmdline`, "utf8").split("\0").filter(Boolean);
  } catch {
    return null;
  }
}

// The browser processes of a data root: the program with the option, run for that root.
function browserPidsOf(dataRoot) {
  return readdirSync("/proc").filter((e) => /^\d+$/.test(e)).map(Number).filter((pid) => {
    try {
      const env = readFileSync(`/proc/${pid}/environ`, "utf8").split("\0");
      return commandLine(pid)?.[1] === "--open-internal-browser" && env.includes(`APPDATA=${dataRoot}`);
    } catch {
      return false;
    }
  });
}

// One command to a browser process's control route: [HTTP status, reply].
async function command(record, body) {
  const res = await fetch(`${record.control_url.replace(/\/+$/, "")}/command`, {
    method: "POST",
    headers: { "Content-Type": "application/json", "X-Quorvel-Token": record.token },
    body: JSON.stringify(body),
  });
  const text = await res.text();
  let reply = null;
  try { reply = JSON.parse(text); } catch { /* not JSON */ }
  return [res.status, reply];
}

// A browser process that answers its probe but refuses every other command with `error`.
async function refusingBrowser(error) {
  const seen = [];
  const server = http.createServer((req, res) => {
    let body = "";
    req.on("data", (d) => { body += d; });
    req.on("end", () => {
      const action = JSON.parse(body || "{}").action;
      seen.push({ action, token: req.headers["x-quorvel-token"], body });
      res.setHeader("Content-Type", "application/json");
      res.end(JSON.stringify(action === "status" ? { ok: true } : { ok: false, error }) + "\n");
    });
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return { url: `http://127.0.0.1:${server.address().port}`, seen, close: () => new Promise((r) => { server.close(r); server.closeAllConnections(); }) };
}

async function eventually(fn, what, ms = 30000) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error(`tempo esgotado: ${what}`);
    await sleep(150);
  }
}

// Browser processes the program started for the test end with it: they run
// detached from the window that launched them.
async function endBrowser(pid) {
  if (!pid || !commandLine(pid)) return;
  try { process.kill(pid, "SIGTERM"); } catch { return; }
  const end = Date.now() + 10000;
  while (commandLine(pid) && Date.now() < end) await sleep(100);
  try { process.kill(pid, "SIGKILL"); } catch { /* gone */ }
}

// What the web host runs in a page to hand it one event of the program.
const deliver = (driver, event, arg) =>
  driver.executeScript("window.__quorvelDeliver(arguments[0], [arguments[1]]);", event, arg);
const toast = (driver) => driver.executeScript("return document.querySelector('#app .toast .toast-text')?.textContent ?? '';");
const strayImage = (driver) =>
  driver.executeScript("return window.__quorvelHit === true || [...document.images].some((i) => i.getAttribute('src') === 'x');");

test("the manager's menu entry starts a browser process and opens its window", { timeout: 240000 }, async () => {
  const q = await startQuorvel({ exe, env: TEST_CHANNEL_ENV });
  let browserPid = 0;
  let host = null;
  try {
    const driver = await q.attach();
    await windowWith(driver, ".app-shell", "o gerenciador", 60000);
    // A browser process that refuses: its reason is the notice.
    const refusing = await refusingBrowser("  janela ocupada  ");
    mkdirSync(path.dirname(launchStateFile(q.dataRoot)), { recursive: true });
    writeFileSync(launchStateFile(q.dataRoot), JSON.stringify({ pid: process.pid, control_url: `${refusing.url}/`, token: "t0k3n" }), { mode: 0o600 });
    await click(driver, '[data-menu="system"]');
    await click(driver, '[data-action="open-internal-browser"]');
    await waitToast(driver, "janela ocupada");
    assert.deepEqual(refusing.seen.map((r) => [r.action, r.token]), [["status", "t0k3n"], ["open", "t0k3n"]]);
    assert.equal(refusing.seen[1].body, '{"action":"open","timeout_ms":20000,"wait_ms":0,"window_state":"normal"}');
    assert.deepEqual(browserPidsOf(q.dataRoot), []);
    // Once it no longer answers, its record goes and a real browser process starts.
    await refusing.close();
    await click(driver, '#app .toast [data-action="dismiss-toast"]');
    await until(driver, "return !document.querySelector('#app .toast');", "o aviso dispensado");
    await click(driver, '[data-menu="system"]');
    await until(driver, "return document.querySelector('.cmenu.open [data-action=\"open-internal-browser\"]');", "o menu Sistema");
    await click(driver, '[data-action="open-internal-browser"]');
    await until(driver, "return !document.querySelector('.cmenu.open');", "o menu fechado");
    await until(driver, "return document.querySelector('#app .toast')?.textContent.trim() === 'Navegador Interno aberto.';",
      "o aviso de Navegador Interno aberto", 60000);

    // A process of its own, started as the program with the option alone, answers on its control route.
    const record = launchRecord(q.dataRoot);
    assert.ok(record && record.pid > 0, JSON.stringify(record));
    browserPid = record.pid;
    assert.ok(!q.processes.some((p) => p.pid === browserPid), "the manager itself is not the browser");
    assert.deepEqual(commandLine(browserPid)?.slice(1), ["--open-internal-browser"]);
    const [code, reply] = await command(record, { action: "status" });
    assert.equal(code, 200);
    assert.equal(reply.ok, true, JSON.stringify(reply));
    assert.equal(reply.status.open, true);
    // Opened with no address, the window left its placeholder for an empty page.
    await eventually(async () => (await command(record, { action: "status" }))[1]?.status?.url === "about:blank", "a página vazia");

    host = await openHostChannel(q);
    const shown = await eventually(async () => (await host.call("testWindows")).find((w) => w.pid === browserPid && w.visible),
      "a janela do navegador");
    assert.match(shown.title, / - Navegador Interno/);

    assert.deepEqual(browserPidsOf(q.dataRoot), [browserPid]);

    // Choosing the entry again finds the live process: no second one starts.
    await click(driver, '#app .toast [data-action="dismiss-toast"]');
    await until(driver, "return !document.querySelector('#app .toast');", "o aviso dispensado");
    await click(driver, '[data-menu="system"]');
    await click(driver, '[data-action="open-internal-browser"]');
    await waitToast(driver, "Navegador Interno aberto.");
    assert.equal(launchRecord(q.dataRoot)?.pid, browserPid);
    assert.deepEqual(browserPidsOf(q.dataRoot), [browserPid]);
    assert.equal((await host.call("testWindows")).filter((w) => w.pid === browserPid).length, 1);

    const [closed] = await command(record, { action: "close" });
    assert.equal(closed, 200);
    await eventually(() => !commandLine(browserPid), "o fim do processo do navegador", 20000);
  } finally {
    host?.close();
    await endBrowser(browserPid);
    await q.stop();
  }
});

test("the placeholder shows its texts, and notices and artifacts sent to it as text", { timeout: 240000 }, async () => {
  // Saved artifacts go to a downloads folder of the test's own.
  const home = mkdtempSync(path.join(os.tmpdir(), "quorvel-e2e-home-"));
  const downloads = path.join(home, "Downloads");
  mkdirSync(path.join(home, "config"));
  // A desktop where the file manager refuses to show a file and no opener is installed.
  const bin = path.join(home, "bin");
  mkdirSync(bin);
  writeFileSync(path.join(bin, "gdbus"), "#!/bin/sh\necho 'no file manager' >&2\nexit 1\n", { mode: 0o755 });
  const q = await startQuorvel({ exe, args: ["--open-internal-browser"],
    env: { ...TEST_CHANNEL_ENV, XDG_DOWNLOAD_DIR: downloads, XDG_CONFIG_HOME: path.join(home, "config"), PATH: bin } });
  let host = null;
  try {
    const driver = await q.attach();
    await windowWith(driver, ".internal-browser-shell", "o placeholder do navegador", 60000);
    await eventually(() => launchRecord(q.dataRoot)?.pid === q.processes[0].pid, "o registro do navegador");
    // The window waits hidden for its first command; shown by its own page, it stays on the placeholder.
    host = await openHostChannel(q);
    await driver.executeScript("window.quorvel.runtime.windowShow();");
    await eventually(async () => (await host.call("testWindows")).some((w) => w.pid === q.processes[0].pid && w.visible), "a janela à vista");
    await until(driver, "return document.getElementById('quorvel-internal-browser-toolbar');", "a barra da janela");
    assert.equal(await driver.executeScript("return document.querySelector('.internal-browser-shell .brand-badge img')?.alt;"),
      "Quorvel Navegador Interno");
    assert.deepEqual(await texts(driver, ".internal-browser-shell p, .internal-browser-shell h1"),
      ["Navegador Interno", "Janela pronta para navegar sem sair do Quorvel.", HELP]);
    // Below the toolbar's home panel the whole placeholder is in sight.
    const [line] = await rects(driver, ".internal-browser-shell p:last-child");
    assert.ok(line.y + line.height <= await driver.executeScript("return innerHeight;"), JSON.stringify(line));

    // A notice of the program's own: an address typed into the window's toolbar that it may not open.
    const address = driver.findElement(By.css("#quorvel-internal-browser-toolbar input"));
    await address.clear();
    await address.sendKeys("ftp://arquivos.example/");
    await driver.findElement(By.xpath("//div[@id='quorvel-internal-browser-toolbar']/button[text()='Abrir']")).click();
    await waitToast(driver, "o Navegador Interno aceita apenas URLs http://, https:// ou about:blank");

    // A notice holding markup shows the markup.
    await deliver(driver, "internal-browser:notice", `Falha: ${HOSTILE}`);
    assert.equal(await toast(driver), `Falha: ${HOSTILE}`);
    assert.equal(await strayImage(driver), false);

    // An artifact: its dialog shows the page content as text, with where it was saved.
    const content = `${HOSTILE}\nsegunda linha`;
    const saved = path.join(q.dataRoot, "Downloads", "quorvel-2026-12-17", "page_text.txt");
    await deliver(driver, "internal-browser:artifact", JSON.stringify({ kind: "text", title: "Texto da página", content, saved_path: saved }));
    await until(driver, "return document.querySelector('.modal .artifact-source');", "o diálogo do artefato");
    assert.equal(await driver.executeScript("return document.querySelector('.modal .modal-title').textContent;"), "Texto da página");
    assert.equal(await driver.executeScript("return document.querySelector('.modal').getAttribute('aria-label');"), "Texto da página");
    assert.equal(await driver.findElement(By.css(".modal .artifact-source")).getAttribute("value"), content);
    assert.equal(await driver.executeScript("return document.querySelector('.modal .artifact-source').readOnly;"), true);
    assert.ok((await driver.findElement(By.css(".modal")).getText()).includes(`Salvo em: ${saved}`));
    assert.equal(await strayImage(driver), false);
    // The window's toolbar stays over every page: the dialog keeps below it, its buttons in sight.
    const [bar] = await rects(driver, "#quorvel-internal-browser-toolbar");
    const [card] = await rects(driver, ".modal");
    const buttons = await rects(driver, ".modal-foot .btn");
    const viewport = await driver.executeScript("return { x: 0, y: 0, width: innerWidth, height: innerHeight };");
    assert.equal(overlap(bar, card), null, JSON.stringify([bar, card]));
    for (const b of buttons) assert.ok(b.y >= card.y && b.y + b.height <= Math.min(card.y + card.height, viewport.height), JSON.stringify([b, card, viewport]));

    await click(driver, '.modal [data-action="copy-internal-browser-artifact"]');
    await waitToast(driver, "Texto da página copiado.");
    assert.equal(await driver.executeAsyncScript("const done = arguments[arguments.length - 1]; window.quorvel.runtime.clipboardGetText().then(done);"),
      content);
    await click(driver, '.modal-head [data-action="close-modal"]');
    await until(driver, "return !document.querySelector('.modal');", "o diálogo fechado");
    assert.equal(await strayImage(driver), false);

    // The window's own menu on its placeholder: the page's text comes to the same dialog, saved in today's folder.
    await driver.executeScript(`window.__notices = [];
      new MutationObserver(() => {
        const t = document.querySelector('#app .toast .toast-text')?.textContent;
        if (t && window.__notices.at(-1) !== t) window.__notices.push(t);
      }).observe(document.getElementById('app'), { subtree: true, childList: true, characterData: true });`);
    assert.equal(await host.call("testActivateMenu", { pid: q.processes[0].pid, path: "Sistema/Ver texto da página" }), true);
    await until(driver, "return document.querySelector('.modal .artifact-source');", "o texto da página no diálogo", 30000);
    assert.equal(await driver.executeScript("return document.querySelector('.modal .modal-title').textContent;"), "Texto da página");
    const pageText = await driver.findElement(By.css(".modal .artifact-source")).getAttribute("value");
    assert.ok(pageText.includes("Janela pronta para navegar sem sair do Quorvel."), pageText);
    // The notice on the page while its text was taken is the program's, not the page's.
    assert.ok(!pageText.includes("Obtendo texto"), pageText);
    // The day's folder is the one the dialog names (the day may turn during the test).
    const textFile = (await driver.findElement(By.css(".modal")).getText()).match(/Salvo em: (\/\S*?\/page_text\.txt)/)?.[1] ?? "";
    assert.equal(path.dirname(path.dirname(textFile)), downloads, textFile);
    assert.match(path.relative(downloads, textFile), /^quorvel-\d{4}-\d\d-\d\d\/page_text\.txt$/);
    assert.equal(readFileSync(textFile, "utf8").trim(), pageText);
    const notices = await driver.executeScript("return window.__notices;");
    assert.ok(notices.includes("Obtendo texto da página..."), JSON.stringify(notices));
    await click(driver, '.modal-head [data-action="close-modal"]');

    // A failure of a menu entry is told on the same line: the calibration files are saved, but nothing can show them.
    await driver.executeScript("window.__notices = [];");
    assert.equal(await host.call("testActivateMenu", { pid: q.processes[0].pid, path: "Sistema/Dados para calibração" }), true);
    const folder = path.dirname(textFile);
    const failure = `Falha: dados para calibração salvos em ${folder}, mas falhou ao abrir o gerenciador de arquivos`;
    await waitToast(driver, failure);
    assert.deepEqual(await driver.executeScript("return window.__notices;"), ["Gerando dados para calibração...", failure]);
    assert.ok(readFileSync(path.join(folder, "sys_text.txt"), "utf8").includes("Janela pronta para navegar sem sair do Quorvel."));
    assert.ok(existsSync(path.join(folder, "sys_source.txt")));
  } finally {
    host?.close();
    await q.stop();
    rmSync(home, { recursive: true, force: true });
  }
});
