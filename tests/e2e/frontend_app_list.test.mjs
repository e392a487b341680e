// A long app list in the real manager window: only the cards near the view are
// drawn, scrolling and the filter reach any app, and the page asks for a logo only
// for the apps that have one.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { mkdirSync, writeFileSync } from "node:fs";
import path from "node:path";
import { By } from "selenium-webdriver";
import { click, until, withManager } from "./lib/page.mjs";
import { catalogueFile } from "./lib/quorvel.mjs";

const APPS = 3000;
const WITH_LOGO = ["app-0001", "app-2990"];
// A 1x1 PNG.
const PIXEL = Buffer.from("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==", "base64");

function addApps(dataRoot) {
  // Names sort the list: the same change time for all, then by name.
  const sql = "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " + (APPS - 1) + ") "
    + "INSERT INTO apps (id, name, description, created_at, updated_at) "
    + "SELECT printf('app-%04d', i), printf('App %04d', i), 'Um app da lista longa', '2026-01-01 10:00:00', '2026-01-01 10:00:00' FROM n;";
  const r = spawnSync("sqlite3", [catalogueFile(dataRoot), sql], { encoding: "utf8" });
  if (r.status !== 0) throw new Error(`sqlite3: ${r.error?.message || r.stderr}`);
  for (const id of WITH_LOGO) {
    const dir = path.join(dataRoot, "quorvel", "apps", id);
    mkdirSync(dir, { recursive: true });
    writeFileSync(path.join(dir, "logo.png"), PIXEL);
  }
}

const drawnIDs = (driver) => driver.executeScript("return [...document.querySelectorAll('.app-card .id-chip')].map((e) => e.textContent);");
const logoRequests = (driver) => driver.executeScript(
  "return performance.getEntriesByType('resource').map((e) => e.name).filter((n) => n.includes('/logo.png')).map((n) => decodeURIComponent(n.split('/apps/')[1].split('/')[0])).sort();");
// How far the drawn cards reach in the view, and which of them lie in it: a blank
// stretch of padding in the view would show as a gap at an edge.
const coverage = (driver) => driver.executeScript(`
  const cards = [...document.querySelectorAll('.app-card')].map((c) => ({ id: c.querySelector('.id-chip').textContent, r: c.getBoundingClientRect() }));
  const grid = document.querySelector('.app-grid').getBoundingClientRect();
  return {
    top: Math.min(...cards.map((c) => c.r.top)), bottom: Math.max(...cards.map((c) => c.r.bottom)),
    gridTop: grid.top, gridBottom: grid.bottom, view: innerHeight,
    inView: cards.filter((c) => c.r.bottom > 0 && c.r.top < innerHeight).map((c) => c.id),
  };`);

test("a long list draws the cards in view, scrolls and filters to any app", { timeout: 240000 }, async () => {
  await withManager(async (driver, q) => {
    addApps(q.dataRoot);
    await click(driver, '[data-action="refresh-apps"]');
    await until(driver, `return document.querySelector('.count-line')?.textContent === '${APPS} de ${APPS} apps no Quorvel';`, "a lista longa");
    // the rows not drawn stand as padding once the drawn ones are measured
    await until(driver, "return document.documentElement.scrollHeight > 100 * innerHeight;", "a altura da lista inteira");
    let drawn = await drawnIDs(driver);
    assert.ok(drawn.length < 100, `cartões desenhados: ${drawn.length}`);
    assert.equal(drawn[0], "app-0000");
    let seen = await coverage(driver);
    assert.ok(seen.top <= Math.max(0, seen.gridTop) + 1 && seen.bottom >= seen.view, JSON.stringify(seen));

    // half way down the cards under the view are there, nothing blank in their place
    await driver.executeScript("window.scrollTo(0, document.documentElement.scrollHeight / 2);");
    await until(driver, "return document.querySelector('.app-card .id-chip')?.textContent > 'app-1000';", "cartões do meio");
    seen = await coverage(driver);
    assert.ok(seen.top <= 0 && seen.bottom >= seen.view, JSON.stringify(seen));
    assert.ok(seen.inView.length > 0 && seen.inView.every((id) => Number(id.slice(4)) > 1200 && Number(id.slice(4)) < 1800), JSON.stringify(seen));
    // the end of the list, with its last card
    await driver.executeScript("window.scrollTo(0, document.documentElement.scrollHeight);");
    await until(driver, "return [...document.querySelectorAll('.app-card .id-chip')].some((e) => e.textContent === 'app-2999');", "o último cartão");
    drawn = await drawnIDs(driver);
    assert.ok(drawn.length < 100, `cartões desenhados no fim: ${drawn.length}`);
    assert.ok(!drawn.includes("app-0000"));
    await until(driver, "return document.querySelector('.app-card img.app-logo')?.complete === true;", "o logo do fim");

    // logos were asked for only where there is one
    assert.deepEqual([...new Set(await logoRequests(driver))], WITH_LOGO);

    // the filter finds an app far down, from the top of the page
    await driver.executeScript("window.scrollTo(0, 0);");
    const filter = await driver.findElement(By.id("appFilter"));
    await filter.sendKeys("App 2718");
    await until(driver, "return document.querySelector('.count-line')?.textContent === '1 de 3000 apps no Quorvel';", "o filtro");
    assert.deepEqual(await drawnIDs(driver), ["app-2718"]);
    assert.equal(await driver.executeScript("return document.activeElement.id;"), "appFilter");
    // the page drawn whole by the clear button lends the leaving card to an arriving one
    await driver.executeScript("document.querySelector('.app-card').quorvelMark = 1;");
    await click(driver, '[data-action="clear-app-filter"]');
    await until(driver, "return document.querySelector('.app-card .id-chip')?.textContent === 'app-0000';", "a lista inteira de novo");
    assert.ok((await drawnIDs(driver)).length < 100);
    assert.equal(await driver.executeScript("return [...document.querySelectorAll('.app-card')].filter((c) => c.quorvelMark === 1).length;"), 1);
  });
});
