// What the manager's screens look like under a demanding user: the active tab under
// the pointer, where a screen opens, long names and identifiers.
import { test } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import path from "node:path";
import { By, Key } from "selenium-webdriver";
import { click, painted, until, withManager } from "./lib/page.mjs";

const exe = process.env.QUORVEL_EXE;
const shots = path.join(path.dirname(exe || "."), "screenshots");

// WCAG contrast of an element's text on its own background, computed in the page.
const CONTRAST = `const el = document.querySelector(arguments[0]);
  const rgb = (c) => c.match(/[\\d.]+/g).slice(0, 3).map(Number);
  const lum = (c) => { const [r, g, b] = rgb(c).map((v) => { v /= 255; return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4; }); return 0.2126 * r + 0.7152 * g + 0.0722 * b; };
  const s = getComputedStyle(el);
  const [a, b] = [lum(s.color), lum(s.backgroundColor)].sort((x, y) => y - x);
  return { hovered: el.matches(':hover'), color: s.color, background: s.backgroundColor, ratio: (a + 0.05) / (b + 0.05) };`;

test("the active tab stays readable under the pointer", { timeout: 180000 }, () => withManager(async (driver, q) => {
  await driver.executeScript("return window.quorvel.call('CreateApp', 'Vendas', 'vendas', '');");
  await click(driver, '[data-action="refresh-apps"]');
  await until(driver, "return document.querySelector('.app-card [data-action=\"open-details\"]');", "o cartão");
  for (const [open, css] of [
    [null, '.toolbar-tab.active'],
    ['.app-card [data-action="open-details"]', '.tab-button.active'],
  ]) {
    if (open) await click(driver, open);
    const tab = await until(driver, `return document.querySelector(${JSON.stringify(css)});`, css);
    const rest = await driver.executeScript(CONTRAST, css);
    // A redraw can land between the move and the check; the pointer moves
    // again by a pixel until the element under it takes the hover.
    let hover = null;
    for (let i = 0; !hover; i += 1) {
      if (i === 50) throw new Error(`${css} nunca ficou sob o ponteiro`);
      await driver.actions().move({ origin: i ? await driver.findElement(By.css(css)) : tab, x: i % 2 }).perform();
      hover = await driver.executeScript(`const r = (() => { ${CONTRAST} })(); return r.hovered ? r : null;`.replace("arguments[0]", JSON.stringify(css)));
      if (!hover) await new Promise((r) => setTimeout(r, 200));
    }
    assert.ok(hover.ratio >= 3, `${css} sob o ponteiro: ${hover.color} sobre ${hover.background} (${hover.ratio.toFixed(2)}); em repouso ${rest.color} sobre ${rest.background}`);
  }
  await painted(driver);
  mkdirSync(shots, { recursive: true });
  await q.screenshot(path.join(shots, "fixed-active-tab-hover.png"));
}));

test("each screen opens at its top", { timeout: 180000 }, () => withManager(async (driver, q) => {
  await driver.executeScript(`const made = [];
    for (let i = 1; i <= 30; i += 1) made.push(window.quorvel.call('CreateApp', 'App ' + String(i).padStart(2, '0'), 'app-' + i, 'Aplicativo de número ' + i));
    return Promise.all(made);`);
  await click(driver, '[data-action="refresh-apps"]');
  await until(driver, "return document.querySelectorAll('.app-card').length === 30;", "trinta cartões");
  const scrolled = await driver.executeScript("window.scrollTo(0, document.documentElement.scrollHeight); return window.scrollY;");
  assert.ok(scrolled > 500, `a lista rola (${scrolled})`);
  const top = () => driver.executeScript(`const h = document.querySelector('.details-head, .screen-head').getBoundingClientRect();
    return { scrollY: window.scrollY, headInView: h.top >= 0 && h.bottom <= innerHeight };`);
  // the last card's "Detalhes"
  await driver.executeScript("[...document.querySelectorAll('.app-card [data-action=\"open-details\"]')].at(-1).click();");
  await until(driver, "return document.querySelector('.details-head');", "os detalhes");
  assert.deepEqual(await top(), { scrollY: 0, headInView: true });
  await painted(driver);
  mkdirSync(shots, { recursive: true });
  await q.screenshot(path.join(shots, "fixed-details-at-top.png"));
  // a tab of a scrolled details screen, and back to the list
  await driver.executeScript("window.scrollTo(0, document.documentElement.scrollHeight);");
  await click(driver, '[data-action="set-tab"][data-tab="config"]');
  await until(driver, "return document.querySelector('.config-grid');", "a aba de configurações");
  assert.deepEqual(await top(), { scrollY: 0, headInView: true });
  await click(driver, '.back-bar [data-action="go-list"]');
  await until(driver, "return document.querySelectorAll('.app-card').length === 30;", "a lista de novo");
  assert.deepEqual(await top(), { scrollY: 0, headInView: true });
  // but a render on the same screen leaves the scroll where the user put it
  const kept = await driver.executeScript("window.scrollTo(0, 400); return window.scrollY;");
  // (typed by the page's own events: the driver would scroll the field into view)
  const after = await driver.executeScript(`const f = document.getElementById('appFilter');
    f.value = 'App'; f.dispatchEvent(new Event('input', { bubbles: true }));
    return [document.querySelectorAll('.app-card').length, window.scrollY];`);
  assert.deepEqual(after, [30, kept]);
}));

test("long names: the identifier is bounded with a clear refusal, long words wrap, the header icon keeps its shape", { timeout: 180000 }, () => withManager(async (driver, q) => {
  // 187 characters, within the 200 a name may have
  const words = Array.from({ length: 22 }, (_, i) => `Módulo${i}`).join(" ");
  await click(driver, '[data-menu="new-app"]');
  await click(driver, '[data-action="new-app-assisted"]');
  const name = await driver.findElement(By.id("appName"));
  await name.sendKeys(words);
  const id = await until(driver, "const v = document.getElementById('appID').value; return v.startsWith('modulo0-modulo1-') ? v : null;", "a sugestão de id");
  assert.ok(id.length <= 64 && /^[a-z0-9][a-z0-9-]*[a-z0-9]$/.test(id), `id sugerido: ${id} (${id.length})`);
  // typed or pasted by hand it is bounded too
  const idField = await driver.findElement(By.id("appID"));
  await idField.sendKeys(Key.END, "x".repeat(300));
  assert.ok((await idField.getAttribute("value")).length <= 64, "o campo do id não passa do limite");
  await click(driver, '[data-action="save-app"]');
  await until(driver, "return document.querySelector('.modal-title')?.textContent === 'App criado';", "o app de nome longo criado");
  await click(driver, '.modal [data-action="close-modal"]');

  // the back end refuses an id over the limit in words, not with the file system's text
  const refusal = await driver.executeScript("return window.quorvel.call('CreateApp', 'Longo', 'a'.repeat(300), '').then(() => 'aceito', (e) => e.message);");
  assert.equal(refusal, "identificador muito longo: use no máximo 64 caracteres");

  // one unbroken word of 189 letters as the name
  const word = "Supercalifragilistico".repeat(9);
  await driver.executeScript("return window.quorvel.call('CreateApp', arguments[0], 'palavra-longa', arguments[0]);", word);
  await click(driver, '.app-toolbar [data-action="go-list"]');
  await until(driver, "return document.querySelectorAll('.app-card').length === 2;", "dois cartões");
  const fits = () => driver.executeScript("return [document.documentElement.scrollWidth, innerWidth];");
  let [width, inner] = await fits();
  assert.ok(width <= inner, `a lista cabe na janela (${width} > ${inner})`);
  await driver.executeScript("[...document.querySelectorAll('.app-card')].find((c) => c.querySelector('.id-chip').textContent === 'palavra-longa').querySelector('[data-action=\"open-details\"]').click();");
  await until(driver, `return document.querySelector('.details-head h1')?.textContent === ${JSON.stringify(word)};`, "os detalhes do nome longo");
  [width, inner] = await fits();
  assert.ok(width <= inner, `os detalhes cabem na janela (${width} > ${inner})`);
  const icon = await driver.executeScript("const r = document.querySelector('.details-icon').getBoundingClientRect(); return [r.width, r.height];");
  assert.deepEqual(icon, [56, 56]);
  await painted(driver);
  mkdirSync(shots, { recursive: true });
  await q.screenshot(path.join(shots, "fixed-long-name-details.png"));
}));
