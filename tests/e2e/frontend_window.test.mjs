// The built front end in the program's real window: loaded from the program's own
// scheme, its script and stylesheet run, its logos and icon sprite are there.
import { test } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import path from "node:path";
import { startQuorvel } from "./lib/quorvel.mjs";
import { until } from "./lib/page.mjs";

const exe = process.env.QUORVEL_EXE;
const shots = path.join(path.dirname(exe || "."), "screenshots");

test("the manager window shows the embedded front end", { timeout: 120000 }, async () => {
  const q = await startQuorvel({ exe, args: [] });
  try {
    const driver = await q.attach();
    await q.findWindow({ url: "quorvel://app/index.html" });
    // The start sequence ends on the manager (the error screen would be a failure).
    const screen = await until(driver,
      "return document.querySelector('.app-shell') ? 'manager' : (document.querySelector('.error-screen') ? 'error' : '');",
      "o fim da tela de carregamento", 60000);
    assert.equal(screen, "manager", "the page left its loading screen for the manager");
    const facts = await driver.executeScript(`
      const img = document.querySelector('.brand-image-square, .brand-image-landscape');
      return {
        symbols: document.querySelectorAll('.sprite-host symbol').length,
        spriteFirst: document.body.firstElementChild.classList.contains('sprite-host'),
        background: getComputedStyle(document.body).backgroundColor,
        logo: img ? [img.complete, img.naturalWidth, img.naturalHeight, img.getAttribute('src')] : null,
        lang: document.documentElement.lang,
        title: document.title,
      };`);
    assert.equal(facts.symbols, 20);
    assert.equal(facts.spriteFirst, true);
    assert.equal(facts.background, "rgb(234, 241, 247)");
    assert.equal(facts.lang, "pt-BR");
    assert.ok(facts.logo && facts.logo[0] && facts.logo[1] > 0, `logo loaded: ${JSON.stringify(facts.logo)}`);
    assert.match(facts.logo[3], /^quorvel:\/\/app\/assets\/logo-(square|landscape)-[\w-]+\.png$/);
    const bars = await driver.executeScript(
      "return [document.querySelector('.app-menubar').getBoundingClientRect().height, document.querySelector('.app-toolbar').getBoundingClientRect().height];");
    assert.deepEqual(bars, [30, 54]);
    // large images decode after load; give the picture a painted frame
    await driver.executeAsyncScript("const done = arguments[arguments.length - 1]; Promise.all([...document.images].map((i) => i.decode().catch(() => {}))).then(() => requestAnimationFrame(() => requestAnimationFrame(done)));");
    mkdirSync(shots, { recursive: true });
    await q.screenshot(path.join(shots, "window-start.png"));
  } finally {
    await q.stop();
  }
});
