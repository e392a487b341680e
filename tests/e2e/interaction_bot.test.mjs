// An app page drives the X display through the interaction bot: the pointer,
// clicks and keys reach a plain X window, a pixel is read, and pasted text and
// files stay on the clipboard after the job, for xclip as for the window.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { By } from "selenium-webdriver";
import { startQuorvel } from "./lib/quorvel.mjs";
import { until, windowWith } from "./lib/page.mjs";

const exe = process.env.QUORVEL_EXE;
const testWindowExe = path.join(path.dirname(exe ?? "."), "tests", "helpers", "x_test_window");

// The helper window of tests/helpers and the lines it prints.
function startTestWindow(display) {
  const proc = spawn(testWindowExe, [], { env: { ...process.env, DISPLAY: display }, stdio: ["ignore", "pipe", "inherit"] });
  let buffer = "";
  const waiting = [];
  const lines = [];
  proc.stdout.on("data", (d) => {
    buffer += d;
    let nl;
    while ((nl = buffer.indexOf("\n")) >= 0) {
      lines.push(buffer.slice(0, nl));
      buffer = buffer.slice(nl + 1);
    }
    while (waiting.length && lines.length) waiting.shift()(lines.shift());
  });
  return {
    proc,
    line(ms = 10000) {
      if (lines.length) return Promise.resolve(lines.shift());
      return new Promise((resolve, reject) => {
        const timer = setTimeout(() => reject(new Error("the test window printed nothing")), ms);
        waiting.push((l) => { clearTimeout(timer); resolve(l); });
      });
    },
  };
}

const hex = (text) => Buffer.from(text, "utf8").toString("hex");

test("an app page moves, clicks, reads, types and pastes on the X display", { timeout: 240000 }, async () => {
  const q = await startQuorvel({ exe, args: [], env: { WAYLAND_DISPLAY: "", XDG_SESSION_TYPE: "x11" } });
  let win = null;
  const files = mkdtempSync(path.join(os.tmpdir(), "quorvel-e2e-files-"));
  try {
    const driver = await q.attach();
    await windowWith(driver, ".app-shell", "o gerenciador", 60000);
    await driver.executeScript("return window.quorvel.call('CreateApp', 'Robo', 'robo', '');");
    await driver.executeScript("return window.quorvel.call('SetAppSkills', 'robo', ['interaction_bot']);");
    const folder = path.join(q.dataRoot, "quorvel", "apps", "robo");
    mkdirSync(folder, { recursive: true });
    writeFileSync(path.join(folder, "index.html"), "<!doctype html><meta charset=utf-8><title>Robo</title><h1>Robo</h1>");
    q.launch(["--open-app", "robo"]);
    await windowWith(driver, ".viewer-shell .viewer-frame", "a janela do app", 60000);
    // The jobs are the app page's own, run from inside its frame.
    await driver.switchTo().frame(driver.findElement(By.css(".viewer-frame")));
    await until(driver, "return document.title === 'Robo';", "a página do app no quadro", 30000);

    // Mapped last, it stays above the program's windows and takes the focus.
    win = startTestWindow(q.display);
    assert.equal(await win.line(), "ready");

    // One job as the page runs it: submit, then its status until it ends.
    const job = (body) => driver.executeAsyncScript(`
      const done = arguments[arguments.length - 1];
      (async () => {
        const base = 'http://127.0.0.1:${q.serverPort}/__quorvel__/api/skills/';
        const sent = await fetch(base + 'robo/interaction-bot/submit', {
          method: 'POST', headers: { 'Content-Type': 'application/json' }, body: arguments[0] });
        const accepted = await sent.json();
        if (sent.status !== 200) return { refused: sent.status, accepted };
        for (let i = 0; i < 200; i++) {
          const j = await (await fetch(base + 'jobs/' + accepted.job_id)).json();
          if (j.status !== 'pending' && j.status !== 'running') return j;
          await new Promise((r) => setTimeout(r, 50));
        }
        return { status: 'still running' };
      })().then(done, (e) => done({ status: 'failed: ' + e.message }));`, JSON.stringify(body));
    const xdotool = (...args) => execFileSync("xdotool", args, { env: { ...process.env, DISPLAY: q.display } }).toString().trim();
    const xclip = (...args) =>
      execFileSync("xclip", ["-o", "-selection", "clipboard", ...args], { env: { ...process.env, DISPLAY: q.display }, timeout: 5000 }).toString();

    let j = await job({ action: "move_mouse", x: 640, y: 33 });
    assert.equal(j.status, "success", JSON.stringify(j));
    assert.deepEqual(j.result, { action: "move_mouse", x: 640, y: 33, message: "Mouse movido com sucesso." });
    assert.match(xdotool("getmouselocation"), /^x:640 y:33 /);

    j = await job({ action: "click", x: 150, y: "160" });
    assert.equal(j.message, "Clique executado com sucesso.");
    assert.equal(await win.line(), "button 1 150 160");
    j = await job({ action: "click", x: 250, y: 120, button: "secundario" });
    assert.equal(j.result.button, "right");
    assert.equal(await win.line(), "button 3 250 120");

    j = await job({ action: "get_pixel_color", x: 120, y: 200 });
    assert.deepEqual(j.result, {
      action: "get_pixel_color", x: 120, y: 200, red: 255, green: 0, blue: 0, hex: "#ff0000",
      message: "Cor do pixel obtida com sucesso.",
    });
    assert.match(xdotool("getmouselocation"), /^x:250 y:120 /);

    j = await job({ action: "send_keys", keys: " ctrl + a " });
    assert.deepEqual(j.result, { action: "send_keys", keys: "ctrl + a", message: "Tecla ou atalho enviado com sucesso." });
    assert.equal(await win.line(), "key 0 0xffe3");
    assert.equal(await win.line(), "key 4 0x61");
    j = await job({ action: "send_keys", keys: "Page-Down" });
    assert.equal(j.status, "success", JSON.stringify(j));
    assert.equal(await win.line(), "key 0 0xff56");

    j = await job({ action: "paste_text", text: "olá 😀" });
    assert.deepEqual(j.result, { action: "paste_text", character_count: 6, message: "Texto colado com sucesso." });
    assert.equal(await win.line(), "key 0 0xffe3");
    assert.equal(await win.line(), "key 4 0x76");
    assert.match(await win.line(), /^targets TARGETS TIMESTAMP UTF8_STRING /);
    assert.equal(await win.line(), `paste UTF8_STRING ${hex("olá 😀")}`);
    assert.equal(xclip(), "olá 😀");

    writeFileSync(path.join(files, "relatório.txt"), "x");
    j = await job({ action: "paste_file", path: ` ${files}/./relatório.txt ` });
    assert.equal(j.result.path, path.join(files, "relatório.txt"));
    const uri = "file://" + files.split("/").map(encodeURIComponent).join("/") + "/relat%C3%B3rio.txt";
    assert.equal(await win.line(), "key 0 0xffe3");
    assert.equal(await win.line(), "key 4 0x76");
    assert.equal(await win.line(), "targets TARGETS TIMESTAMP text/uri-list x-special/gnome-copied-files");
    assert.equal(await win.line(), `paste text/uri-list ${hex(uri + "\r\n")}`);
    assert.equal(xclip("-t", "text/uri-list"), uri + "\r\n");
  } finally {
    if (win) win.proc.kill("SIGTERM");
    await q.stop();
    rmSync(files, { recursive: true, force: true });
  }
});
