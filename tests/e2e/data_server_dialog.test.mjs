// The data-server dialog in the manager starts and stops an app's PHP data server
// and shows its address; the manager's backup tab and the app window's menu back
// up and restore the database through the data API: restoring brings the
// earlier data back, keeps the replaced data in a backup of its own and, in the
// app's window, reloads the app's page.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import path from "node:path";
import { By } from "selenium-webdriver";
import { phpServersOf, startQuorvel } from "./lib/quorvel.mjs";
import { click, until, windowWith } from "./lib/page.mjs";

const exe = process.env.QUORVEL_EXE;

// SQL on the app's database through php-cli's own driver.
function sql(file, statement) {
  const r = spawnSync("php", ["-r", `$d = new PDO('sqlite:' . $argv[1]); $d->exec('PRAGMA busy_timeout = 8000');
    $s = $d->query($argv[2]); echo json_encode($s ? $s->fetchAll(PDO::FETCH_NUM) : $d->errorInfo());`, file, statement], { encoding: "utf8" });
  assert.equal(r.status, 0, r.stderr);
  return JSON.parse(r.stdout);
}

const toastSays = (driver, pattern, what) =>
  until(driver, `const t = document.querySelector('.toast'); return t && ${pattern}.test(t.textContent) ? t.textContent : null;`, what, 60000);

test("the data-server dialog runs the server; the backup tab and the app window back up and restore its database", { timeout: 280000 }, async () => {
  const q = await startQuorvel({ exe, args: [] });
  const id = `caixa-${process.pid}`;
  const folder = path.join(q.dataRoot, "quorvel", "apps", id);
  try {
    const driver = await q.attach();
    await windowWith(driver, ".app-shell", "o gerenciador", 60000);
    await driver.executeScript(`return window.quorvel.call('CreateApp', 'Caixa', '${id}', '');`);
    await driver.executeScript(`return window.quorvel.call('SetAppSkills', '${id}', ['data_server']);`);
    mkdirSync(folder, { recursive: true });
    writeFileSync(path.join(folder, "index.html"), "<!doctype html><meta charset=utf-8><title>Caixa</title><h1>Caixa</h1>");

    // The manager: details, tab config, the card's button.
    await click(driver, '[data-action="refresh-apps"]');
    await until(driver, `return document.querySelector('[data-action="open-details"][data-id="${id}"]');`, "o cartão do app");
    await click(driver, `[data-action="open-details"][data-id="${id}"]`);
    await until(driver, "return document.querySelector('[data-action=\"set-tab\"][data-tab=\"config\"]:not([disabled])');", "a aba config");
    await click(driver, '[data-action="set-tab"][data-tab="config"]');
    await until(driver, "return document.querySelector('[data-action=\"open-data-server\"]');", "o cartão Servidor de dados");
    await click(driver, '[data-action="open-data-server"]');
    const idle = await until(driver, "const s = document.querySelector('.data-server-modal .data-server-status.inactive strong'); return s && s.textContent;", "o estado inativo", 60000);
    assert.equal(idle, "Inativo");
    assert.equal(await driver.executeScript("return document.querySelector('[data-action=\"stop-data-server\"]').disabled;"), true);

    await click(driver, '[data-action="start-data-server"]');
    const address = await until(driver, `const s = document.querySelector('.data-server-modal .data-server-status.active strong');
      const f = document.querySelector('.data-server-modal .field input');
      return s && s.textContent === 'Ativo' && f ? f.value : null;`, "o servidor ativo com o endereço", 60000);
    assert.match(address, /^http:\/\/[0-9.]+:\d+$/);
    const port = address.split(":").pop();
    const running = phpServersOf(folder);
    assert.equal(running.length, 1);
    assert.ok(readFileSync(`/proc/${running[0]}/cmdline`, "utf8").split("\0").includes(`0.0.0.0:${port}`));
    await toastSays(driver, /^Servidor de dados iniciado\.$/, "o aviso de início");
    assert.equal(await driver.executeScript("return document.querySelector('[data-action=\"start-data-server\"]').disabled;"), true);

    await click(driver, '[data-action="stop-data-server"]');
    await until(driver, "const s = document.querySelector('.data-server-modal .data-server-status.inactive strong'); return s && s.textContent === 'Inativo';", "o servidor parado", 60000);
    await toastSays(driver, /^Servidor de dados parado\.$/, "o aviso de parada");
    assert.equal(await driver.executeScript("return document.querySelectorAll('.data-server-modal .field').length;"), 1, "only the app folder");
    for (let i = 0; i < 100 && phpServersOf(folder).length; i++) await new Promise((r) => setTimeout(r, 100));
    assert.deepEqual(phpServersOf(folder), []);

    // The manager's backup tab: a database backup, no task page, then restored.
    const database = path.join(folder, "api", "data.sqlite");
    await click(driver, '.data-server-modal [data-action="close-modal"]');
    await until(driver, "return !document.querySelector('.data-server-modal');", "o diálogo fechado");
    await click(driver, '[data-action="set-tab"][data-tab="backup"]');
    await click(driver, '[data-action="create-backup"]');
    const first = (await toastSays(driver, /^Backup criado: backup_.*\.sqlite$/, "o aviso do backup pelo gerenciador")).slice("Backup criado: ".length);
    assert.equal(await driver.executeScript("return document.querySelector('.task-frame');"), null, "no task page");
    await until(driver, `return document.querySelector('[data-action="restore-backup"][data-name="${first}"]');`, "o backup na aba");
    sql(database, "CREATE TABLE IF NOT EXISTS depois (id INTEGER PRIMARY KEY)");
    await click(driver, `[data-action="restore-backup"][data-name="${first}"]`);
    await click(driver, '.dialog-layer-confirm [data-action="confirm-accept"]');
    await toastSays(driver, /^Backup restaurado com sucesso\.$/, "o aviso da restauração pelo gerenciador");
    assert.deepEqual(sql(database, "SELECT count(*) FROM sqlite_master WHERE name = 'depois'"), [[0]]);
    await until(driver, "return [...document.querySelectorAll('[data-action=\"restore-backup\"]')].some((b) => b.dataset.name.startsWith('antes_restaurar_'));",
      "a cópia de antes da restauração na aba");

    // The app's window: its menu backs up the database through the data API.
    q.launch(["--open-app", id]);
    await windowWith(driver, ".viewer-shell .viewer-frame", "a janela do app", 60000);
    await click(driver, '[data-menu="viewer-file"]');
    await click(driver, '[data-action="viewer-create-backup"]');
    const made = await toastSays(driver, /^Backup criado: backup_.*\.sqlite$/, "o aviso do backup criado");
    const name = made.slice("Backup criado: ".length);
    sql(database, "CREATE TABLE IF NOT EXISTS itens (id INTEGER PRIMARY KEY)");
    sql(database, "INSERT INTO itens DEFAULT VALUES");
    assert.deepEqual(sql(database, "SELECT count(*) FROM itens"), [[1]]);

    await driver.switchTo().frame(driver.findElement(By.css(".viewer-frame")));
    await driver.executeScript("window.__marca = 'antes';");
    await driver.switchTo().defaultContent();
    await click(driver, '[data-menu="viewer-file"]');
    await click(driver, '[data-action="viewer-restore-backup"]');
    await until(driver, `return document.querySelector('[data-action="distributed-confirm-restore-backup"][data-name="${name}"]');`, "o backup na lista");
    await click(driver, `[data-action="distributed-confirm-restore-backup"][data-name="${name}"]`);
    await until(driver, "return document.querySelector('[data-action=\"confirm-accept\"]');", "a pergunta de confirmação");
    await click(driver, '[data-action="confirm-accept"]');
    await toastSays(driver, /^Backup restaurado com sucesso\.$/, "o aviso da restauração");
    // The table made after the backup is gone; the replaced database is a backup of its own.
    assert.deepEqual(sql(database, "SELECT count(*) FROM sqlite_master WHERE name = 'itens'"), [[0]]);
    await until(driver, "return [...document.querySelectorAll('[data-action=\"distributed-confirm-restore-backup\"]')].some((b) => b.dataset.name.startsWith('antes_restaurar_'));",
      "a cópia de antes da restauração na lista");
    await driver.switchTo().frame(driver.findElement(By.css(".viewer-frame")));
    await until(driver, "return window.__marca === undefined && document.querySelector('h1');", "a página do app recarregada");
    await driver.switchTo().defaultContent();
  } finally {
    await q.stop();
    for (const pid of phpServersOf(folder)) { try { process.kill(Number(pid), "SIGKILL"); } catch { /* gone */ } }
  }
});
