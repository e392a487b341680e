// The web host's windows seen through WebDriver: attach, pick windows by
// title, call App through the bridge, screenshots.
import { test } from "node:test";
import assert from "node:assert/strict";
import { By } from "selenium-webdriver";
import { startQuorvel, pixelAt, decodePng } from "./lib/quorvel.mjs";
import { moreWindowsThan, painted, within } from "./lib/page.mjs";

const probe = process.env.QUORVEL_SHELL_PROBE;

test("attaches to the program's windows and drives them", { timeout: 120000 }, async () => {
  const q = await startQuorvel({ exe: probe, args: ["--title", "Janela A"] });
  try {
    const driver = await q.attach();
    await q.findWindow({ url: "quorvel://app/index.html" });
    assert.equal(await driver.executeScript("return typeof window.quorvel;"), "object");
    assert.equal(await driver.executeScript("return await window.quorvel.call('Add', 20, 22);"), 42);
    await driver.executeScript("document.title = 'Primeira';");

    // A second window process joins the same host and shows up as a handle.
    q.launch(["--title", "Janela B"]);
    await moreWindowsThan(driver, 1, "a segunda janela", 60000);
    assert.equal((await driver.getAllWindowHandles()).length, 2);
    for (const handle of await driver.getAllWindowHandles()) {
      await driver.switchTo().window(handle);
      if ((await driver.getTitle()) !== "Primeira") await driver.executeScript("document.title = 'Segunda';");
    }
    await q.findWindow({ title: "Segunda" });
    await driver.executeScript(
      "document.body.innerHTML = '<div id=box style=\"position:absolute;left:10px;top:20px;width:50px;height:40px;background:rgb(200,30,40)\"></div>';");
    await q.findWindow({ title: "Primeira" });
    await q.findWindow({ title: "Segunda" });

    const whole = await q.screenshot();
    assert.ok(decodePng(whole).width > 100);
    const box = await q.screenshot(undefined, await driver.findElement(By.id("box")));
    const img = decodePng(box);
    assert.deepEqual([img.width, img.height], [50, 40]);
    assert.deepEqual(pixelAt(box, 25, 20), [200, 30, 40]);
  } finally {
    await q.stop();
  }
});

// A page drawn without composited layers paints only when something on it changes,
// and the driver's screenshot waits for a paint: an idle one still comes back, with
// the page as drawn and its root's style as it was.
test("an idle page drawn without composited layers gives its screenshot", { timeout: 120000 }, async () => {
  const q = await startQuorvel({ exe: probe, args: ["--title", "Sem camadas", "--accelerated", "0"] });
  try {
    const driver = await q.attach();
    await q.findWindow({ url: "quorvel://app/index.html" });
    await driver.executeScript(
      "document.activeElement?.blur(); document.body.innerHTML = '<div style=\"position:absolute;left:10px;top:20px;width:50px;height:40px;background:rgb(30,120,200)\"></div>';");
    await painted(driver);
    await new Promise((r) => setTimeout(r, 300));
    const rootStyle = () => driver.executeScript("return document.documentElement.getAttribute('style');");
    const style = await rootStyle();
    const shot = await within(q.screenshot(), 30000);
    assert.ok(shot, "the screenshot never came back");
    assert.deepEqual(pixelAt(shot, 35, 40), [30, 120, 200]);
    assert.equal(await rootStyle(), style);
  } finally {
    await q.stop();
  }
});
