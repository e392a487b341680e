// Waiting on the page of a window the way a user would: poll until it shows.
import { By, Key } from "selenium-webdriver";
import { startQuorvel } from "./quorvel.mjs";
import { poll } from "./session.mjs";

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The one poll loop (it lives beside the sessions, which need no driver).
export { poll };

// Polls a script in the current window until it gives something truthy.
export function until(driver, script, what, ms = 30000) {
  return poll(() => driver.executeScript(script), what, {
    ms,
    shown: async () => `a tela mostra: ${await driver.executeScript("return document.body ? document.body.innerText.slice(0, 400) : '';")}`,
  });
}

// Waits until the driver knows more than `count` windows; gives their handles.
export function moreWindowsThan(driver, count, what = "uma janela nova", ms = 30000) {
  return poll(async () => {
    const handles = await driver.getAllWindowHandles();
    return handles.length > count ? handles : null;
  }, what, { ms, every: 200 });
}

// A script for until(): the entry of the open menu that reads `label`, as the user finds it.
export function entryNamed(label) {
  return `return [...document.querySelectorAll('.cmenu.open .cmenu-item')].find((e) => e.textContent.trim() === ${JSON.stringify(label)}) || null;`;
}

// Switches to the window whose page holds an element matching css; waits for it.
export function windowWith(driver, css, what, ms = 30000) {
  return poll(async () => {
    for (const handle of await driver.getAllWindowHandles()) {
      try {
        await driver.switchTo().window(handle);
        if (await driver.executeScript("return Boolean(document.querySelector(arguments[0]));", css)) return handle;
      } catch { /* a window that is still coming up or already gone */ }
    }
    return null;
  }, `${what} (${css})`, { ms, every: 200 });
}

// The trimmed texts of the elements matching css.
export function texts(driver, css) {
  return driver.executeScript("return [...document.querySelectorAll(arguments[0])].map((e) => e.textContent.trim());", css);
}

// Lets the pictures decode and one frame paint before a screenshot.
export function painted(driver) {
  return driver.executeAsyncScript("const done = arguments[arguments.length - 1]; Promise.all([...document.images].map((i) => i.decode().catch(() => {}))).then(() => requestAnimationFrame(() => requestAnimationFrame(done)));");
}

// The promise's value, or null when it has not settled within ms (the timer never outlives it).
export async function within(promise, ms) {
  let timer;
  const limit = new Promise((resolve) => { timer = setTimeout(() => resolve(null), ms); });
  try {
    return await Promise.race([promise, limit]);
  } finally {
    clearTimeout(timer);
  }
}

// The client rectangles ({x, y, width, height}) of the elements matching css.
export function rects(driver, css) {
  return driver.executeScript("return [...document.querySelectorAll(arguments[0])].map((e) => { const r = e.getBoundingClientRect(); return { x: r.x, y: r.y, width: r.width, height: r.height }; });", css);
}

// The common part of two rectangles, or null when they do not meet.
export function overlap(a, b) {
  const x = Math.max(a.x, b.x), y = Math.max(a.y, b.y);
  const right = Math.min(a.x + a.width, b.x + b.width), bottom = Math.min(a.y + a.height, b.y + b.height);
  return right > x && bottom > y ? { x, y, width: right - x, height: bottom - y } : null;
}

// A real click on the element matching css.
export function click(driver, css) {
  return driver.findElement(By.css(css)).click();
}

// The program started with a fresh data root, the driver on its manager window:
// work(driver, q) runs there, and everything is stopped afterwards.
export async function withManager(work, options = {}) {
  const q = await startQuorvel({ exe: process.env.QUORVEL_EXE, ...options });
  try {
    const driver = await q.attach();
    await windowWith(driver, ".app-shell", "o gerenciador", 60000);
    return await work(driver, q);
  } finally {
    await q.stop();
  }
}

// The details screen of a new app, opened from the toolbar's "Novo app".
export async function newAppForm(driver) {
  await click(driver, '[data-menu="new-app"]');
  await click(driver, '[data-action="new-app-assisted"]');
  await until(driver, "return document.getElementById('appName');", "o formulário de novo app");
}

// The current value of the field matching css.
export function fieldValue(driver, css) {
  return driver.executeScript("return document.querySelector(arguments[0]).value;", css);
}

// Replaces a field's text by typing, as a user would (every keystroke is an input event).
export async function retype(driver, css, text) {
  const field = driver.findElement(By.css(css));
  await field.click();
  await field.sendKeys(Key.chord(Key.CONTROL, "a"), Key.BACK_SPACE);
  if (text) await field.sendKeys(text);
}

// The title of the open dialog of the manager ("" when none).
export function dialogTitle(driver) {
  return driver.executeScript("return document.querySelector('.dialog-layer .modal-title')?.textContent.trim() || '';");
}

export function waitDialog(driver, title) {
  return until(driver, `return document.querySelector('.dialog-layer .modal-title')?.textContent.trim() === ${JSON.stringify(title)};`, `o diálogo "${title}"`);
}

export function waitToast(driver, text) {
  return until(driver, `return document.querySelector('#app .toast')?.textContent.trim() === ${JSON.stringify(text)};`, `o aviso "${text}"`);
}
