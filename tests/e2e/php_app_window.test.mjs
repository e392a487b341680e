// A PHP app (a folder whose entry is index.php) opens in its window: the
// window's start runs the app's PHP server, the local server proxies the
// page to it and serves the page's plain files itself.
import { test } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, writeFileSync } from "node:fs";
import path from "node:path";
import { By } from "selenium-webdriver";
import { phpServersOf, startQuorvel } from "./lib/quorvel.mjs";
import { until, windowWith } from "./lib/page.mjs";

const exe = process.env.QUORVEL_EXE;

test("a PHP app's window shows the page its PHP server makes, with its files", { timeout: 240000 }, async () => {
  const q = await startQuorvel({ exe, args: [] });
  // An id of its own: an app's PHP port follows from its id.
  const id = `balcao-${process.pid}`;
  const folder = path.join(q.dataRoot, "quorvel", "apps", id);
  try {
    const driver = await q.attach();
    await windowWith(driver, ".app-shell", "o gerenciador", 60000);
    await driver.executeScript(`return window.quorvel.call('CreateApp', 'Balcão PHP', '${id}', '');`);
    mkdirSync(folder, { recursive: true });
    writeFileSync(path.join(folder, "index.php"),
      "<!doctype html><meta charset=utf-8><link rel=stylesheet href=style.css><title>Balcão</title><h1><?php echo 'Feito em PHP ' . (20 + 22); ?></h1>");
    writeFileSync(path.join(folder, "style.css"), "h1 { color: rgb(1, 2, 3); }");

    q.launch(["--open-app", id]);
    await windowWith(driver, ".viewer-shell .viewer-frame", "a janela do app PHP", 60000);
    await driver.switchTo().frame(driver.findElement(By.css(".viewer-frame")));
    const shown = await until(driver,
      "const h = document.querySelector('h1'); return h && h.textContent.startsWith('Feito') ? [h.textContent, getComputedStyle(h).color] : null;",
      "a página do app PHP no quadro", 60000);
    assert.deepEqual(shown, ["Feito em PHP 42", "rgb(1, 2, 3)"]);
    await driver.switchTo().defaultContent();
    assert.equal(phpServersOf(folder).length, 1);

    // Closing the app's window takes its PHP server with it.
    await driver.close();
    for (let i = 0; i < 100 && phpServersOf(folder).length; i++) await new Promise((r) => setTimeout(r, 100));
    assert.deepEqual(phpServersOf(folder), []);
  } finally {
    await q.stop();
    // Killed programs leave their children: none may outlive the test.
    for (const pid of phpServersOf(folder)) { try { process.kill(Number(pid), "SIGKILL"); } catch { /* gone */ } }
  }
});
