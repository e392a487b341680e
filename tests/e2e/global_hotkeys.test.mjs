// The distribution-only skills in a real distribution under a window manager:
// a hotkey the app's page registers fires once into the page when pressed,
// minimises and restores the window as asked, a combination the window
// manager holds is refused with the X server's reason, and start with the
// system writes, reads and removes a valid autostart entry from the viewer's dialog.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync, spawn, spawnSync } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { By } from "selenium-webdriver";
import { freePort, startQuorvel } from "./lib/quorvel.mjs";
import { entryNamed, poll, sleep, until, windowWith } from "./lib/page.mjs";
import { distributionOf } from "./lib/distribution.mjs";

const exe = process.env.QUORVEL_EXE;
const TITLE = "Atalhos Demo";
const PAGE = `<!doctype html><html><head><meta charset="utf-8"><title>Atalhos</title></head><body><h1>Atalhos</h1>
<script>
window.__fired = [];
window.__called = [];
addEventListener("message", (e) => {
  if (e.source === window.parent && e.data && e.data.type === "global-hotkey") window.__fired.push(e.data);
  if (e.data && e.data.type === "quorvel.globalShortcut") window.__called.push(e.data.action);
});
</script></body></html>`;

let sessionEnv = process.env;
function onDisplay(display, cmd, args) {
  return execFileSync(cmd, args, { env: { ...sessionEnv, DISPLAY: display }, encoding: "utf8" });
}

// WM_STATE of the app's window (the client inside the window manager's frame).
function windowStates(display) {
  const found = spawnSync("xdotool", ["search", "--name", `^${TITLE}$`], { env: { ...sessionEnv, DISPLAY: display }, encoding: "utf8" });
  const states = [];
  for (const id of (found.stdout || "").trim().split("\n").filter(Boolean)) {
    const prop = spawnSync("xprop", ["-id", id, "WM_STATE"], { env: { ...sessionEnv, DISPLAY: display }, encoding: "utf8" });
    const m = /window state: (\w+)/.exec(prop.stdout || "");
    if (m) states.push(m[1]);
  }
  return states;
}

// One window of that title, in that state.
function waitForState(display, want) {
  return poll(() => JSON.stringify(windowStates(display)) === JSON.stringify([want]), `a janela ${want}`,
    { ms: 30000, every: 200, shown: () => JSON.stringify(windowStates(display)) });
}

// In the test's session, so that it ends with it.
async function startWindowManager(q) {
  spawn("openbox", [], { env: q.session.env, stdio: "ignore" });
  const check = () => spawnSync("xprop", ["-root", "_NET_SUPPORTING_WM_CHECK"], { env: q.session.env, encoding: "utf8" });
  await poll(() => /window id/.test(check().stdout || ""), "o openbox", { ms: 30000 });
}

// The marker key: once its message is in the page, every key pressed before it has been
// heard, so a message that has not come will not come. Its own messages are dropped.
async function keysHeard(driver, display) {
  const count = "return window.__fired.filter((m) => m.id === 'marca').length;";
  const before = await driver.executeScript(count);
  onDisplay(display, "xdotool", ["key", "ctrl+alt+k"]);
  await until(driver, `${count.replace(/;$/, "")} > ${before};`, "a tecla marcadora");
  await driver.executeScript("window.__fired = window.__fired.filter((m) => m.id !== 'marca'); window.__called = window.__called.filter((a) => a !== 'marca');");
}

// Every message posted to the page before this one has been handled once it comes back.
const messagesHandled = (driver) => driver.executeAsyncScript(`const done = arguments[arguments.length - 1];
  const mark = "marca-" + Math.random();
  addEventListener("message", function seen(e) { if (e.data === mark) { removeEventListener("message", seen); done(); } });
  window.postMessage(mark, "*");`);

// The page's own bridge, from inside the app frame.
const register = (driver, request) => driver.executeScript("return window.Quorvel.registerGlobalShortcut(arguments[0]);", request);
const fired = (driver) => driver.executeScript("return window.__fired;");

// A job of the app's own route, asked from its page, to its end.
const JOB = `const [route, body] = arguments;
  const r = await fetch("/__quorvel__/api/skills/demo/" + route + "/submit", { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(body) });
  if (!r.ok) return { refused: r.status, text: await r.text() };
  const accepted = await r.json();
  for (;;) {
    const job = await (await fetch(accepted.poll_url)).json();
    if (job.status !== "pending") return job;
    await new Promise((done) => setTimeout(done, 100));
  }`;

test("hotkeys and start with the system in a distributed executable", { timeout: 280000 }, async () => {
  const folder = mkdtempSync(path.join(os.tmpdir(), "quorvel-hotkeys-"));
  const home = mkdtempSync(path.join(os.tmpdir(), "quorvel-home-"));
  const config = path.join(home, ".config");
  const dist = path.join(folder, "atalhos");
  const port = await freePort();
  writeFileSync(dist, distributionOf(readFileSync(exe), {
    app_id: "demo", name: TITLE, local_server_port: port, skills: ["global_hotkeys", "startup_windows"],
  }, { "app/index.html": PAGE }), { mode: 0o755 });

  const q = await startQuorvel({
    exe: dist, args: null, serverPort: null,
    env: { HOME: home, XDG_CONFIG_HOME: config, WAYLAND_DISPLAY: "", XDG_SESSION_TYPE: "x11" },
  });
  sessionEnv = q.session.env;
  try {
    await startWindowManager(q);
    q.launch([]);
    const driver = await q.attach();
    await windowWith(driver, ".viewer-frame", "a janela do app distribuído", 90000);
    await waitForState(q.display, "Normal");

    await driver.switchTo().frame(await driver.findElement(By.css(".viewer-frame")));
    await until(driver, "return Boolean(window.Quorvel && window.Quorvel.registerGlobalShortcut);", "a ponte de teclas de atalho na página");

    const busca = await register(driver, { id: "busca", accelerator: "ctrl+alt+b", function_name: "abrirBusca", window_action: "none", payload: { n: 1 } });
    assert.equal(busca.status, "success", JSON.stringify(busca));
    assert.equal(busca.message, "Tecla de atalho registrada.");
    assert.equal((await register(driver, { id: "marca", accelerator: "ctrl+alt+k", window_action: "none" })).status, "success");
    onDisplay(q.display, "xdotool", ["key", "ctrl+alt+b"]);
    await until(driver, "return window.__fired.length > 0;", "a mensagem da tecla de atalho na página");
    await keysHeard(driver, q.display);
    assert.deepEqual(await fired(driver), [{
      source: "quorvel", type: "global-hotkey", id: "busca", accelerator: "Ctrl+Alt+B",
      function_name: "abrirBusca", target: "abrirBusca", window_action: "none", payload: { n: 1 },
    }]);

    // The bridge calls the page's function for the viewer's message only.
    assert.deepEqual(await driver.executeScript("return window.__called;"), ["abrirBusca"]);
    await driver.executeScript(`window.postMessage({ source: "quorvel", type: "global-hotkey", function_name: "falso" }, "*");`);
    await messagesHandled(driver);
    assert.deepEqual(await driver.executeScript("return window.__called;"), ["abrirBusca"]);

    // Held down, the key repeats: the page still hears one press. With NumLock
    // or Caps Lock on, the combination still fires. (The sleep is how long the
    // key is held, long enough for the server's repeat to start.)
    onDisplay(q.display, "xdotool", ["keydown", "ctrl+alt+b"]);
    await sleep(1500);
    onDisplay(q.display, "xdotool", ["keyup", "ctrl+alt+b"]);
    await until(driver, "return window.__fired.length >= 2;", "a tecla segurada");
    await keysHeard(driver, q.display);
    assert.deepEqual((await fired(driver)).map((m) => m.id), ["busca", "busca"], "a tecla segurada uma vez só");
    for (const lock of ["Num_Lock", "Caps_Lock"]) {
      onDisplay(q.display, "xdotool", ["key", lock]);
      onDisplay(q.display, "xdotool", ["key", "ctrl+alt+b"]);
      onDisplay(q.display, "xdotool", ["key", lock]);
    }
    await until(driver, "return window.__fired.length === 4;", `as teclas com as travas: ${JSON.stringify(await fired(driver))}`);
    await keysHeard(driver, q.display);
    assert.equal((await fired(driver)).length, 4);
    await driver.executeScript("window.__fired = [];");

    for (const [id, accelerator, action] of [["min", "Ctrl+Alt+M", "minimize"], ["volta", "Ctrl+Alt+R", "restore"]]) {
      const job = await register(driver, { id, accelerator, window_action: action });
      assert.equal(job.status, "success", JSON.stringify(job));
    }
    onDisplay(q.display, "xdotool", ["key", "ctrl+alt+m"]);
    await waitForState(q.display, "Iconic");
    onDisplay(q.display, "xdotool", ["key", "ctrl+alt+r"]);
    await waitForState(q.display, "Normal");
    await until(driver, "return window.__fired.length === 2;", "as duas mensagens");
    assert.deepEqual((await fired(driver)).map((m) => [m.id, m.window_action]), [["min", "minimize"], ["volta", "restore"]]);

    // The window manager holds Ctrl+Alt+Left for itself.
    const held = await register(driver, { id: "ocupada", accelerator: "Ctrl+Alt+Left" });
    assert.equal(held.status, "error");
    assert.equal(held.message, "não foi possível registrar a tecla de atalho: a combinação já é usada por outro programa");

    // Start with the system, from the distributed viewer's menu.
    await driver.switchTo().defaultContent();
    const cardIs = (text) => `return document.querySelector('.startup-status strong')?.textContent === '${text}';`;
    await driver.findElement(By.css('[data-menu="distributed-file"]')).click();
    (await until(driver, entryNamed("Iniciar com o sistema"), "a entrada Iniciar com o sistema")).click();
    await until(driver, cardIs("Inativo"), "o estado Inativo");
    const fields = "return [...document.querySelectorAll('.startup-modal .field')].map((f) => [f.querySelector('.field-caption').textContent, f.querySelector('input').value]);";
    assert.deepEqual(await driver.executeScript(fields), [["Nome da entrada", `Quorvel - ${TITLE}`]]);

    // Every state the card shows from here on, as it is drawn.
    await driver.executeScript(`window.__cards = [];
      new MutationObserver(() => {
        const t = document.querySelector('.startup-status strong')?.textContent;
        if (t && window.__cards.at(-1) !== t) window.__cards.push(t);
      }).observe(document.body, { subtree: true, childList: true, characterData: true });`);
    await driver.findElement(By.css('[data-action="enable-startup-windows"]')).click();
    await until(driver, cardIs("Ativo"), "o estado Ativo");
    await until(driver, "return document.querySelector('.toast')?.textContent.includes('Inicialização com o sistema ativada.');", "o aviso de ativação");
    assert.deepEqual(await driver.executeScript(fields), [["Nome da entrada", `Quorvel - ${TITLE}`], ["Valor atual", `"${dist}"`]]);
    assert.deepEqual(await driver.executeScript("return window.__cards;"), ["Verificando", "Ativo"]);
    const entries = readdirSync(path.join(config, "autostart"));
    assert.equal(entries.length, 1);
    const entry = path.join(config, "autostart", entries[0]);
    const validated = spawnSync("desktop-file-validate", [entry], { encoding: "utf8" });
    assert.equal(validated.status, 0, `${validated.stdout}${validated.stderr}`);
    assert.match(readFileSync(entry, "utf8"), new RegExp(`^Exec="${dist.replace(/[.*+?^${}()|[\]\\/]/g, "\\$&")}"$`, "m"));

    // An entry that starts another program is on, but not this one.
    writeFileSync(entry, readFileSync(entry, "utf8").replace(/^Exec=.*$/m, "Exec=\"/usr/bin/outro\""));
    await driver.switchTo().frame(await driver.findElement(By.css(".viewer-frame")));
    const other = await driver.executeScript(JOB, "startup-windows", { action: "status" });
    assert.equal(other.status, "success", JSON.stringify(other));
    assert.equal(other.message, "Status consultado.");
    assert.deepEqual(other.result, {
      available: true, value_name: `Quorvel - ${TITLE}`, command: `"${dist}"`, enabled: true,
      current_value: "\"/usr/bin/outro\"", matches_current_executable: false,
    });
    await driver.switchTo().defaultContent();

    await driver.findElement(By.css('[data-action="disable-startup-windows"]')).click();
    await until(driver, cardIs("Inativo"), "o estado Inativo depois de desativar");
    assert.equal(existsSync(entry), false);
  } finally {
    await q.stop();
    for (const dir of [folder, home]) rmSync(dir, { recursive: true, force: true });
  }
});
