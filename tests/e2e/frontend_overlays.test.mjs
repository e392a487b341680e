// What lies over the screens in the real windows, at the two window sizes users meet
// most: toasts stay at the bottom right and hide neither a dialog nor the form's
// buttons, the manager's toolbar hides what scrolls under it, a menu at the window's
// lower edge opens upwards, and both windows write a backup's size alike.
import { test } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { decodePng } from "./lib/quorvel.mjs";
import { click, overlap, painted, rects, retype, until, waitToast, windowWith, withManager } from "./lib/page.mjs";
import { DEFAULT_TOAST_MS } from "../../frontend/src/page/page.js";

const shots = process.env.QUORVEL_SHOTS_DIR || path.join(path.dirname(process.env.QUORVEL_EXE || "."), "screenshots");
// The manager's window is at least 880 pixels wide; an app's window can be narrower.
const MANAGER_SIZES = [[1140, 660], [880, 600]];
const APP_SIZES = [[1140, 660], [800, 600]];
const press = (driver, css) => driver.executeScript("document.querySelector(arguments[0]).click();", css);
const call = (driver, name, ...args) => driver.executeScript("return window.quorvel.call(...arguments);", name, ...args);
const rectOf = async (driver, css) => (await rects(driver, css))[0] || null;

// The current window resized; waits for the page to see its new viewport.
async function sizeWindow(driver, width, height) {
  await driver.manage().window().setRect({ width, height });
  await until(driver, `return Math.abs(innerWidth - ${width}) <= 2 && Math.abs(innerHeight - ${height}) <= 2;`, `a janela em ${width}x${height}`);
}

// Where the toast is against the window's lower right corner, and what it meets of the
// dialog on screen.
function toastPlace(driver) {
  return driver.executeScript(`const t = document.querySelector('#app .toast').getBoundingClientRect();
    const meets = (b) => t.left < b.right && b.left < t.right && t.top < b.bottom && b.top < t.bottom;
    const dialog = [...document.querySelectorAll('[role="dialog"]')].pop();
    // a part scrolled out of the dialog's own view is not on screen
    const isClipped = (p) => { const r = p.getBoundingClientRect(), d = dialog.getBoundingClientRect(); return r.bottom <= d.top || r.top >= d.bottom; };
    const parts = dialog ? [dialog.querySelector('.modal-title'), ...dialog.querySelectorAll('button')] : [];
    return { right: Math.round(innerWidth - t.right), bottom: Math.round(innerHeight - t.bottom),
      meetsDialog: dialog ? meets(dialog.getBoundingClientRect()) : false,
      covered: parts.filter((p) => meets(p.getBoundingClientRect()) && !isClipped(p)).map((p) => p.textContent.trim() || p.title || p.className) };`);
}

// The app window's "Criar atalho" writes its launcher to a desktop folder of the test's own.
function ownDesktop() {
  const config = mkdtempSync(path.join(os.tmpdir(), "quorvel-config-"));
  mkdirSync(path.join(config, "Desktop"));
  writeFileSync(path.join(config, "user-dirs.dirs"), `XDG_DESKTOP_DIR="${path.join(config, "Desktop")}"\n`);
  return config;
}

test("toasts at the bottom right, an opaque toolbar, menus that open upwards, one size format", { timeout: 290000 }, async () => {
  const config = ownDesktop();
  try {
    await withManager((driver, q) => overlays(driver, q), { env: { XDG_CONFIG_HOME: config } });
  } finally {
    rmSync(config, { recursive: true, force: true });
  }
});

async function overlays(driver, q) {
  mkdirSync(shots, { recursive: true });
  const folder = path.join(q.dataRoot, "quorvel", "apps", "notas");
  // a description long enough to push the form's buttons below the window's edge
  await call(driver, "CreateApp", "Notas", "notas", "Lista de notas da casa, das compras e do trabalho. ".repeat(18).trim());
  writeFileSync(path.join(folder, "index.html"), "<!doctype html><meta charset=utf-8><title>Notas</title><h1>Notas</h1>");
  for (let i = 1; i <= 14; i++) {
    mkdirSync(path.join(folder, "versoes", `v${String(i).padStart(2, "0")}`), { recursive: true });
    writeFileSync(path.join(folder, "versoes", `v${String(i).padStart(2, "0")}`, "index.html"), `<p>${i}</p>`);
  }
  // 6,554 bytes: 6.4 KB in every list
  mkdirSync(path.join(folder, "backup"), { recursive: true });
  for (let i = 1; i <= 8; i++) writeFileSync(path.join(folder, "backup", `notas_2026010${i}-100000.zip`), Buffer.alloc(6554, 1));

  await press(driver, '[data-action="refresh-apps"]');
  await until(driver, "return document.querySelector('[data-action=\"open-details\"][data-id=\"notas\"]');", "o cartão do app");
  await press(driver, '[data-action="open-details"][data-id="notas"]');
  await until(driver, "return document.getElementById('appName');", "os dados do app");

  // The toolbar is opaque and unblurred.
  assert.deepEqual(await driver.executeScript("const s = getComputedStyle(document.querySelector('.app-toolbar')); return [s.backgroundColor, s.backdropFilter || s.webkitBackdropFilter || 'none'];"),
    ["rgb(255, 255, 255)", "none"]);

  for (const [width, height] of MANAGER_SIZES) {
    await sizeWindow(driver, width, height);
    const at = `${width}x${height}`;

    // A refusal of the form shows while its buttons sit at the window's lower right.
    await press(driver, '[data-action="set-tab"][data-tab="dados"]');
    await until(driver, "return document.querySelector('[data-action=\"save-app\"]');", "o formulário");
    await retype(driver, "#appName", "");
    await driver.executeScript("window.scrollTo(0, 0); const b = document.querySelector('[data-action=\"save-app\"]').getBoundingClientRect(); window.scrollBy(0, b.bottom - (innerHeight - 34));");
    const toastBox = { width: 300, height: 46 };
    const save = await rectOf(driver, '[data-action="save-app"]');
    const spot = { x: width - 24 - toastBox.width, y: height - 24 - toastBox.height, ...toastBox };
    assert.ok(overlap(spot, save), `${at}: "Salvar" ${JSON.stringify(save)} lies where a toast shows`);
    await press(driver, '[data-action="save-app"]');
    await until(driver, "return document.querySelector('#app .toast');", "o aviso da recusa");
    const place = await driver.executeScript("const t = document.querySelector('#app .toast').getBoundingClientRect(); return { right: Math.round(innerWidth - t.right), top: t.top };");
    assert.equal(place.right, 24, `${at}: the toast keeps to the right`);
    for (const css of ['[data-action="save-app"]', '[data-action="delete-current-app"]']) {
      assert.equal(overlap(await rectOf(driver, "#app .toast"), await rectOf(driver, css)), null, `${at}: the toast covers ${css}`);
    }
    // scrolled on, the toast moves clear again
    await driver.executeScript("window.scrollBy(0, -40);");
    await painted(driver);
    for (const css of ['[data-action="save-app"]', '[data-action="delete-current-app"]']) {
      const t = await rectOf(driver, "#app .toast");
      if (t) assert.equal(overlap(t, await rectOf(driver, css)), null, `${at}: after a scroll the toast covers ${css}`);
    }
    await painted(driver);
    await q.screenshot(path.join(shots, `toast-beside-form-buttons-${at}.png`));
    await retype(driver, "#appName", "Notas");
    if (await driver.executeScript("return document.querySelector('#app .toast');")) await press(driver, '[data-action="dismiss-toast"]');

    // The versions tab scrolled until its tab bar lies under the toolbar: wherever the
    // toolbar shows its own white, not a pixel of the tabs shows through.
    await press(driver, '[data-action="set-tab"][data-tab="versoes"]');
    await until(driver, "return document.querySelectorAll('.version-row').length === 14;", "as versões");
    await driver.executeScript(`window.scrollTo(0, 0);
      const tabs = document.querySelector('.tab-bar').getBoundingClientRect();
      const bar = document.querySelector('.app-toolbar').getBoundingClientRect();
      window.scrollBy(0, tabs.top + tabs.height / 2 - (bar.top + bar.height / 2));`);
    const probe = await driver.executeScript(`const bar = document.querySelector('.app-toolbar'), b = bar.getBoundingClientRect();
      const tabs = document.querySelector('.tab-bar').getBoundingClientRect();
      const own = [...bar.querySelectorAll('*')].map((e) => e.getBoundingClientRect()).filter((r) => r.width && r.height);
      const clear = (x, y) => own.every((r) => x < r.left - 4 || x > r.right + 4 || y < r.top - 4 || y > r.bottom + 4);
      const points = [];
      for (let y = Math.max(b.top, tabs.top) + 2; y < Math.min(b.bottom - 3, tabs.bottom); y += 3) {
        for (let x = tabs.left + 2; x < tabs.right - 2; x += 3) {
          if (clear(x, y) && document.elementFromPoint(x, y) === bar) points.push([Math.round(x), Math.round(y)]);
        }
      }
      return { points, dpr: devicePixelRatio || 1 };`);
    assert.ok(probe.points.length > 50, `${at}: points of the toolbar over the tab bar (${probe.points.length})`);
    await painted(driver);
    const shot = decodePng(await q.screenshot(path.join(shots, `toolbar-over-scrolled-tabs-${at}.png`)));
    const through = probe.points.map(([x, y]) => {
      const i = (Math.round(y * probe.dpr) * shot.width + Math.round(x * probe.dpr)) * shot.bpp;
      return [x, y, ...shot.pixels.subarray(i, i + 3)];
    }).filter(([, , ...rgb]) => rgb.some((c) => c < 254));
    assert.deepEqual(through.slice(0, 5), [], `${at}: ${through.length} of ${probe.points.length} points of the toolbar show what lies under it`);

    // The last version's menu, at the window's lower edge, opens upwards with every entry.
    await driver.executeScript("window.scrollTo(0, document.documentElement.scrollHeight);");
    const last = await driver.executeScript("return [...document.querySelectorAll('.version-row [data-menu]')].pop().dataset.menu;");
    await press(driver, `[data-menu="${last}"]`);
    await until(driver, `return document.querySelector('[data-menu="${last}"] + .cmenu.open');`, "o menu da última versão");
    const menu = await rectOf(driver, ".cmenu.open");
    const trigger = await rectOf(driver, `[data-menu="${last}"]`);
    const toolbar = await rectOf(driver, ".app-toolbar");
    assert.ok(menu.y + menu.height <= height, `${at}: the menu ${JSON.stringify(menu)} ends inside the window`);
    assert.ok(menu.y + menu.height <= trigger.y, `${at}: the menu opens above its button`);
    assert.ok(menu.y >= toolbar.y + toolbar.height, `${at}: the menu stays below the toolbar`);
    const erase = await rectOf(driver, '.cmenu.open [data-action="delete-version"]');
    assert.ok(erase.y + erase.height <= height, `${at}: "Apagar versão" shows`);
    await painted(driver);
    await q.screenshot(path.join(shots, `last-version-menu-${at}.png`));
    await driver.actions().sendKeys("\uE00C").perform();
    await until(driver, "return !document.querySelector('.cmenu.open');", "o menu fechado");
  }

  // The backup tab writes sizes with a point.
  await press(driver, '[data-action="set-tab"][data-tab="backup"]');
  const managerSizes = await until(driver, "const r = [...document.querySelectorAll('.backup-row .row-meta')]; return r.length === 8 ? r.map((e) => e.textContent.split(' · ').pop()) : null;", "os backups");
  assert.deepEqual([...new Set(managerSizes)], ["6.4 KB"]);

  // The app's own window: a toast shown as the restore dialog opens stays at the
  // bottom right, clear of the dialog, whose sizes read as the manager's.
  q.launch(["--open-app", "notas"]);
  await windowWith(driver, ".viewer-shell .viewer-frame", "a janela do app", 60000);
  for (const [width, height] of APP_SIZES) {
    await sizeWindow(driver, width, height);
    const at = `${width}x${height}`;
    // The toast's own timer is stretched out of the way: it must still be there
    // when it is measured, however slowly the steps come.
    await driver.executeScript(`const set = window.setTimeout;
      window.__setTimeout = set;
      window.setTimeout = (f, ms, ...rest) => set(f, ms === ${DEFAULT_TOAST_MS} ? 3600000 : ms, ...rest);`);
    await click(driver, '[data-menu="viewer-file"]');
    await click(driver, '[data-action="viewer-create-shortcut"]');
    await until(driver, "return document.querySelector('#app .toast');", "o aviso do atalho");
    await click(driver, '[data-menu="viewer-file"]');
    await click(driver, '[data-action="viewer-restore-backup"]');
    await until(driver, "return document.querySelectorAll('.backup-row').length === 8 && document.querySelector('#app .toast');", "o diálogo com o aviso");
    await painted(driver);
    const shown = await toastPlace(driver);
    assert.deepEqual(shown, { right: 24, bottom: 24, meetsDialog: false, covered: [] }, at);
    const viewerSizes = await driver.executeScript("return [...document.querySelectorAll('.backup-row small')].map((e) => e.textContent.split(' · ').pop());");
    assert.deepEqual([...new Set(viewerSizes)], ["6.4 KB"], at);
    await painted(driver);
    await q.screenshot(path.join(shots, `restore-dialog-with-toast-${at}.png`));
    await press(driver, '.modal [data-action="close-modal"]');
    await until(driver, "return !document.querySelector('.modal');", "o diálogo fechado");
    if (await driver.executeScript("return document.querySelector('#app .toast');")) await press(driver, '[data-action="dismiss-toast"]');
    await driver.executeScript("window.setTimeout = window.__setTimeout;");
  }
}
