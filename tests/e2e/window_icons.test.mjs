// Icons on the Linux desktop: every window carries one in _NET_WM_ICON (the app's
// logo in an app window that has one, the program's own otherwise), and desktop
// shortcuts name an icon file that exists.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { encodePng, startQuorvel } from "./lib/quorvel.mjs";
import { poll, windowWith } from "./lib/page.mjs";

const exe = process.env.QUORVEL_EXE;
const TITLE = "Quorvel - v1.0.135";

// The top-level windows of the display that carry the program's title.
function titledWindows(display) {
  const out = execFileSync("xwininfo", ["-root", "-children"], { env: { ...process.env, DISPLAY: display }, encoding: "utf8" });
  return [...out.matchAll(/^\s*(0x[0-9a-f]+) "([^"]*)"/gm)].filter((m) => m[2] === TITLE).map((m) => m[1]);
}

// The images of a window's _NET_WM_ICON: [{ width, height, pixels: [ARGB, ...] }].
function windowIcons(display, id) {
  let out;
  try {
    out = execFileSync("xprop", ["-id", id, "-notype", "32c", "_NET_WM_ICON"], { env: { ...process.env, DISPLAY: display }, encoding: "utf8", maxBuffer: 64 << 20 });
  } catch {
    return [];
  }
  const eq = out.indexOf("=");
  if (!out.startsWith("_NET_WM_ICON") || eq < 0) return [];
  const values = out.slice(eq + 1).split(",").map((v) => Number(v.trim())).filter((v) => Number.isFinite(v));
  const images = [];
  for (let i = 0; i + 2 <= values.length;) {
    const [width, height] = [values[i], values[i + 1]];
    images.push({ width, height, pixels: values.slice(i + 2, i + 2 + width * height) });
    i += 2 + width * height;
  }
  return images;
}

function iconsOf(display, id) {
  return poll(() => { const icons = windowIcons(display, id); return icons.length ? icons : null; }, `o _NET_WM_ICON da janela ${id}`, { every: 200 });
}

function solidPng(size, [r, g, b]) {
  const pixels = Buffer.alloc(size * size * 4);
  for (let i = 0; i < size * size; i += 1) pixels.set([r, g, b, 255], i * 4);
  return encodePng({ width: size, height: size, bpp: 4, pixels });
}

test("windows carry the program's icon or the app's logo; shortcuts name an icon file", { timeout: 180000 }, async () => {
  const home = mkdtempSync(path.join(os.tmpdir(), "quorvel-home-"));
  const q = await startQuorvel({ exe, env: { HOME: home, XDG_CONFIG_HOME: path.join(home, ".config") } });
  try {
    const driver = await q.attach();
    await windowWith(driver, ".app-shell", "o gerenciador", 60000);
    const [manager] = titledWindows(q.display);
    assert.ok(manager, "a janela do gerenciador no servidor X");
    const own = await iconsOf(q.display, manager);
    assert.ok(own.length > 0, "o gerenciador tem _NET_WM_ICON");
    assert.ok(own.some((i) => i.width >= 48 && i.height >= 48 && i.pixels.length === i.width * i.height), `tamanhos ${own.map((i) => `${i.width}x${i.height}`)}`);
    assert.ok(own.some((i) => i.pixels.some((p) => (p >>> 24) > 0)), "o ícone não é transparente");

    // an app with a logo of its own: its window shows that logo
    const ids = ["logo-vermelho", "sem-logo"];
    for (const id of ids) {
      await driver.executeScript("return window.quorvel.call('CreateApp', arguments[0], arguments[0], '');", id);
      writeFileSync(path.join(q.dataRoot, "quorvel", "apps", id, "index.html"), `<!doctype html><title>${id}</title><h1>${id}</h1>`);
    }
    writeFileSync(path.join(q.dataRoot, "quorvel", "apps", "logo-vermelho", "logo.png"), solidPng(64, [220, 20, 30]));
    q.launch(["--open-app", "logo-vermelho"]);
    await windowWith(driver, ".viewer-shell .viewer-frame", "a janela do app", 60000);
    const appWindow = await poll(() => titledWindows(q.display).find((w) => w !== manager), "a janela do app no servidor X", { every: 200 });
    // The logo replaces the program's icon once the window's page is ready,
    // which may come after the viewer shows on a loaded machine.
    const middles = (images) => images.map((i) => (i.pixels[Math.floor(i.height / 2) * i.width + Math.floor(i.width / 2)] >>> 0).toString(16));
    let logo = [];
    await poll(async () => {
      logo = await iconsOf(q.display, appWindow);
      return middles(logo).every((m) => m === "ffdc141e");
    }, "o logo do app no ícone da janela", { every: 200 }).catch(() => {});
    assert.ok(logo.length > 0, "a janela do app tem _NET_WM_ICON");
    for (const image of logo) {
      const middle = image.pixels[Math.floor(image.height / 2) * image.width + Math.floor(image.width / 2)];
      assert.equal((middle >>> 0).toString(16), "ffdc141e", `o logo do app em ${image.width}x${image.height}`);
    }

    // shortcuts: the app's logo, else the program's icon, a file that exists either way
    for (const id of ids) await driver.executeScript("return window.quorvel.call('CreateDesktopShortcut', arguments[0]);", id);
    const iconLine = (id) => {
      const text = readFileSync(path.join(home, "Desktop", `${id}.desktop`), "utf8");
      return text.match(/^Icon=(.*)$/m)?.[1] ?? null;
    };
    assert.equal(iconLine("logo-vermelho"), path.join(q.dataRoot, "quorvel", "apps", "logo-vermelho", "logo.png"));
    const program = iconLine("sem-logo");
    assert.ok(program && existsSync(program), `o atalho sem logo aponta um ícone que existe: ${program}`);
    assert.deepEqual([...readFileSync(program).subarray(1, 4)].map((c) => String.fromCharCode(c)).join(""), "PNG");
  } finally {
    await q.stop();
    rmSync(home, { recursive: true, force: true });
  }
});
