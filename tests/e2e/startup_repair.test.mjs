// A catalogue that cannot be opened: the start-up error screen, the repair dialog
// failing while the cause is there, then finishing start-up once it is gone, and
// the reload into the manager.
import { test } from "node:test";
import assert from "node:assert/strict";
import { existsSync, mkdirSync, readFileSync, renameSync, writeFileSync } from "node:fs";
import path from "node:path";
import { By } from "selenium-webdriver";
import { catalogueFile, seedServerPort, startQuorvel } from "./lib/quorvel.mjs";
import { painted, texts, until, windowWith } from "./lib/page.mjs";

const exe = process.env.QUORVEL_EXE;
const shots = path.join(path.dirname(exe || "."), "screenshots");
const GARBAGE = "isto não é um banco de dados\n".repeat(200);

const runRepair = (driver) => driver.executeScript("document.querySelector('[data-action=\"run-database-repair\"]').click();");
const repairButton = (driver) => driver.executeScript(
  "const b = document.querySelector('[data-action=\"run-database-repair\"]'); return b ? [b.textContent.trim(), b.disabled] : null;");

test("the start-up error screen leads through the repair back to the manager", { timeout: 240000 }, async () => {
  const q = await startQuorvel({ exe, args: null });
  try {
    const db = catalogueFile(q.dataRoot);
    mkdirSync(path.dirname(db), { recursive: true });
    writeFileSync(db, GARBAGE);
    const proc = q.launch([]);
    const driver = await q.attach();
    await windowWith(driver, ".startup-error-screen", "a tela de erro de inicialização", 60000);
    const screen = await driver.executeScript(`const s = document.querySelector('.startup-error-screen');
      return { heading: s.querySelector('h1').textContent, text: s.querySelector('.error-text').textContent,
        buttons: [...s.querySelectorAll('button')].map((b) => [b.textContent.trim(), b.dataset.action]),
        menus: document.querySelectorAll('.app-menubar, .distributed-menubar').length };`);
    assert.equal(screen.heading, "Quorvel");
    assert.match(screen.text, /^falha ao abrir banco de dados: .*not a database/);
    assert.deepEqual(screen.buttons, [["Reparar banco de dados", "open-database-repair"]]);
    assert.equal(screen.menus, 0);
    await q.waitForError(proc, /^database init: falha ao abrir banco de dados: .*$/m);
    await painted(driver);
    mkdirSync(shots, { recursive: true });
    await q.screenshot(path.join(shots, "startup-error.png"));

    // while the file is still no database the repair fails and can be run again
    await driver.findElement(By.css('[data-action="open-database-repair"]')).click();
    await until(driver, "return document.querySelector('.modal-title')?.textContent === 'Reparar banco de dados';", "o diálogo de reparação");
    assert.match(await driver.executeScript("return document.querySelector('.modal-content').textContent;"), /verifica todas as tabelas do banco de dados principal/);
    assert.deepEqual(await repairButton(driver), ["Executar reparação", false]);
    await runRepair(driver);
    const failed = await until(driver, "return document.querySelector('#app .toast')?.textContent.trim();", "o aviso da falha");
    assert.match(failed, /^falha ao abrir banco de dados: .*not a database/);
    assert.deepEqual(await repairButton(driver), ["Executar reparação", false]);
    assert.equal(await driver.executeScript("return Boolean(document.querySelector('.repair-counts, [data-action=\"reload-after-database-repair\"]'));"), false);

    // the broken file put aside (a catalogue holding only this test's port in its place):
    // the repair now opens it, creates what is missing and finishes start-up
    renameSync(db, db + ".estragado");
    seedServerPort(q.dataRoot, q.serverPort);
    await runRepair(driver);
    await until(driver, "return document.querySelector('.repair-counts');", "o relatório da reparação");
    const report = await driver.executeScript(`return {
      counts: [...document.querySelectorAll('.repair-counts .version-card')].map((c) => [c.querySelector('.version-label').textContent, c.querySelector('strong').textContent]),
      message: document.querySelector('.modal .alert').textContent.trim(),
      warning: document.querySelector('.modal .alert').classList.contains('alert-warning'),
      steps: [...document.querySelectorAll('.repair-steps li')].map((li) => li.textContent) };`);
    assert.deepEqual(report.counts, [["Tabelas criadas", "3"], ["Campos adicionados", "0"], ["Índices criados", "2"]]);
    assert.equal(report.message, "Reparação concluída. 3 tabela(s) criada(s), 0 campo(s) adicionado(s) e 2 índice(s) criado(s).");
    assert.equal(report.warning, true);
    assert.deepEqual([report.steps[0], report.steps[1], report.steps.at(-1)], ["Tabela config conferida.", "Tabela apps criada.", "Configurações padrão conferidas."]);
    await until(driver, `return document.querySelector('#app .toast')?.textContent.trim() === ${JSON.stringify(report.message)};`, "o aviso do relatório");
    assert.deepEqual(await texts(driver, ".modal-foot button"), ["Recarregar Quorvel", "Executar reparação"]);
    await painted(driver);
    await q.screenshot(path.join(shots, "database-repair.png"));

    // the reload asks for the start state anew: the manager, with its local server started
    await driver.findElement(By.css('[data-action="reload-after-database-repair"]')).click();
    await windowWith(driver, ".app-shell", "o gerenciador depois da reparação", 60000);
    const boot = await driver.executeScript("return window.quorvel.call('Bootstrap');");
    assert.equal(boot.startup_error, "");
    assert.equal(boot.server_url, `http://127.0.0.1:${q.serverPort}`);
    const created = await driver.executeScript("return window.quorvel.call('CreateApp', 'Depois do Reparo', 'depois-do-reparo', '').then(() => window.quorvel.call('ListApps')).then((l) => l.map((a) => a.id));");
    assert.deepEqual(created, ["depois-do-reparo"]);
    assert.equal(readFileSync(db + ".estragado", "utf8"), GARBAGE, "the broken file is left as it was");

    // from the manager's Sistema menu the repair finds nothing to do and offers no reload
    await driver.findElement(By.css('[data-menu="system"]')).click();
    await driver.findElement(By.css('.cmenu.open [data-action="open-database-repair"]')).click();
    await until(driver, "return document.querySelector('.modal-title')?.textContent === 'Reparar banco de dados';", "a reparação pelo menu");
    await runRepair(driver);
    const checked = await until(driver, "return document.querySelector('.modal .alert')?.textContent.trim();", "o relatório sem ajustes");
    assert.equal(checked, "Banco conferido. Nenhum ajuste estrutural foi necessário.");
    assert.deepEqual(await texts(driver, ".modal-foot button"), ["Executar reparação"]);
    assert.ok(existsSync(db));
  } finally {
    await q.stop();
  }
});
