// The distribution screens in the real windows: the manager's distribution view
// builds an app (the folder dialog answered through the host's test channel) behind
// a busy dialog nothing dismisses, shows what it wrote and proposes the same options
// next time; the executable it wrote, started alone, shows the distributed viewer
// with the menus its manifest asks for, vendor texts as text, and a backup made
// from its menu restored and deleted from the restore dialog.
import { test } from "node:test";
import assert from "node:assert/strict";
import { copyFileSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { By, Key, Origin } from "selenium-webdriver";
import { freePort, hostPidsOf, startQuorvel } from "./lib/quorvel.mjs";
import { TEST_CHANNEL_ENV, openHostChannel } from "./lib/host_channel.mjs";
import { click, painted, retype, texts, until, waitDialog, waitToast, windowWith } from "./lib/page.mjs";
import { asFreshUser, distributionOf } from "./lib/distribution.mjs";

const exe = process.env.QUORVEL_EXE;
const shots = process.env.QUORVEL_SHOTS_DIR || path.join(path.dirname(exe || "."), "screenshots");
const FOLDER_DIALOG = "Selecionar pasta para distribuição";
const HOSTILE = "<img src=x onerror=document.title='invadido'>";
const PHONE = "+55 11 99999-0000";
// The manager's window is at least 880 pixels wide; a distribution's can be narrower.
const VIEW_SIZES = [[1140, 660], [880, 600]];
const VIEWER_SIZES = [[1140, 660], [800, 600]];

// A page that keeps one record in a database of its own (what a backup saves) and lets go of it.
const STORE_PAGE = `<!doctype html><meta charset=utf-8><title>Loja</title><h1>Loja distribuída</h1>
<script>
const r = indexedDB.open("papelaria-db", 1);
r.onupgradeneeded = () => r.result.createObjectStore("itens", { keyPath: "id" });
r.onsuccess = () => {
  const db = r.result;
  const tx = db.transaction("itens", "readwrite");
  tx.objectStore("itens").put({ id: 1, titulo: "Caderno" });
  tx.oncomplete = () => { db.close(); document.body.dataset.saved = "1"; };
};
</script>`;

const press = (driver, css) => driver.executeScript("document.querySelector(arguments[0]).click();", css);

async function sizeWindow(driver, width, height) {
  await driver.manage().window().setRect({ width, height });
  await until(driver, `return Math.abs(innerWidth - ${width}) <= 2 && Math.abs(innerHeight - ${height}) <= 2;`, `a janela em ${width}x${height}`, 10000);
}

// Nothing wider than the window, and no two of the given elements on top of each other.
async function laidOut(driver, css) {
  return driver.executeScript(`const els = [...document.querySelectorAll(arguments[0])].filter((e) => e.getClientRects().length);
    const r = els.map((e) => e.getBoundingClientRect());
    const hits = [];
    for (let i = 0; i < r.length; i += 1) for (let j = i + 1; j < r.length; j += 1) {
      if (els[i].contains(els[j]) || els[j].contains(els[i])) continue;
      if (r[i].left < r[j].right - 1 && r[j].left < r[i].right - 1 && r[i].top < r[j].bottom - 1 && r[j].top < r[i].bottom - 1) hits.push([els[i].textContent.trim().slice(0, 30), els[j].textContent.trim().slice(0, 30)]);
    }
    const cut = els.filter((e) => e.scrollWidth > e.clientWidth + 1 && getComputedStyle(e).overflowX !== 'auto').map((e) => e.textContent.trim().slice(0, 30));
    return { wide: document.documentElement.scrollWidth > innerWidth, hits, cut };`, css);
}

async function shoot(q, driver, name) {
  mkdirSync(shots, { recursive: true });
  await painted(driver);
  await q.screenshot(path.join(shots, `${name}.png`));
}

// The labels and actions of an open drop-down menu.
const menuEntries = (driver) => driver.executeScript("return [...document.querySelectorAll('.cmenu.open .cmenu-item')].map((e) => [e.textContent.trim(), e.dataset.action]);");

async function openMenu(driver, id) {
  await click(driver, `[data-menu="${id}"]`);
  await until(driver, `return document.querySelector('[data-menu="${id}"] + .cmenu.open');`, `o menu ${id}`);
}

// The view opened from the settings tab's card: what it proposes.
async function openView(driver) {
  await click(driver, '[data-action="open-distribution-view"]');
  await until(driver, "return document.querySelector('.distribution-screen');", "a tela de distribuição");
  return driver.executeScript(`const ids = (list) => list.map((id) => document.getElementById(id));
    return { fields: ids(['distributionVendorName', 'distributionVendorSite', 'distributionSupport']).map((e) => e.value),
      boxes: ids(['distributionWhiteLabel', 'distributionZip', 'distributionInstaller']).map((e) => e.checked),
      result: Boolean(document.querySelector('.dist-result')), focused: document.activeElement.id };`);
}

async function startDistributed(file, user, check) {
  const d = await startQuorvel({ exe: file, args: [], serverPort: null, env: user.env });
  try {
    const driver = await d.attach();
    await windowWith(driver, ".distributed-shell .viewer-frame", "a janela do app distribuído", 90000);
    await until(driver, "return document.querySelector('[data-menu=\"distributed-file\"]');", "os menus");
    await check(d, driver);
  } finally {
    await d.stop();
    for (const pid of hostPidsOf(user.appdata)) { try { process.kill(pid, "SIGKILL"); } catch { /* gone */ } }
  }
}

test("the view builds a white-label distribution, and its executable shows the distributed viewer", { timeout: 300000 }, async () => {
  const scratch = mkdtempSync(path.join(os.tmpdir(), "quorvel-screens-e2e-"));
  // Trace files of the builds stay in the test's own temporary folder.
  const [tmp, picked] = ["tmp", "saida"].map((name) => {
    const dir = path.join(scratch, name);
    mkdirSync(dir);
    return dir;
  });
  const q = await startQuorvel({ exe, args: [], env: { ...TEST_CHANNEL_ENV, TMPDIR: tmp } });
  try {
    const driver = await q.attach();
    await windowWith(driver, ".app-shell", "o gerenciador", 60000);
    await driver.executeScript("return window.quorvel.call('CreateApp', 'Papelaria', 'papelaria', '');");
    writeFileSync(path.join(q.dataRoot, "quorvel", "apps", "papelaria", "index.html"), STORE_PAGE);

    await click(driver, '[data-action="refresh-apps"]');
    await until(driver, "return document.querySelector('[data-action=\"open-details\"][data-id=\"papelaria\"]');", "o cartão do app");
    await click(driver, '[data-action="open-details"][data-id="papelaria"]');
    await until(driver, "return document.querySelector('[data-action=\"set-tab\"][data-tab=\"config\"]:not([disabled])');", "a aba config");
    await click(driver, '[data-action="set-tab"][data-tab="config"]');
    await until(driver, "return document.querySelector('[data-action=\"open-distribution-view\"]');", "o cartão Distribuir App");
    // A first build on a fresh installation proposes nothing.
    assert.deepEqual(await openView(driver), { fields: ["", "", ""], boxes: [false, false, false], result: false, focused: "distributionVendorName" });
    assert.deepEqual(await texts(driver, ".dist-summary dd"), ["Papelaria", "papelaria", "Não informado"]);

    await retype(driver, "#distributionVendorName", HOSTILE);
    await retype(driver, "#distributionVendorSite", "https://loja.example");
    await retype(driver, "#distributionSupport", PHONE);
    assert.deepEqual(await texts(driver, ".dist-summary dd"), ["Papelaria", "papelaria", HOSTILE]);
    assert.equal(await driver.executeScript("return document.querySelector('.distribution-screen img[src=\"x\"]');"), null);
    await click(driver, '[data-action="show-white-label-info"]');
    await waitDialog(driver, "Distribuição White Label");
    await driver.actions().sendKeys(Key.ESCAPE).perform();
    await until(driver, "return !document.querySelector('.dialog-layer');", "o diálogo fechado");
    await click(driver, 'label[for="distributionWhiteLabel"]');
    await click(driver, 'label[for="distributionZip"]');
    assert.deepEqual(await driver.executeScript("return [...document.querySelectorAll('.dist-option')].map((e) => e.classList.contains('is-on'));"), [true, true, false]);

    for (const [width, height] of VIEW_SIZES) {
      await sizeWindow(driver, width, height);
      const layout = await laidOut(driver, ".distribution-screen .btn, .distribution-screen .field, .dist-option, .dist-summary > div");
      assert.deepEqual(layout, { wide: false, hits: [], cut: [] }, `${width}x${height}`);
      // Keyboard focus on an option card shows.
      await driver.executeScript("document.getElementById('distributionZip').focus();");
      const ring = await driver.executeScript("return getComputedStyle(document.getElementById('distributionZip').closest('.dist-option')).outlineStyle;");
      assert.notEqual(ring, "none", `${width}x${height}`);
      await shoot(q, driver, `distribution-view-${width}x${height}`);
    }
    await sizeWindow(driver, 1140, 660);

    const host = await openHostChannel(q);
    try {
      await click(driver, '[data-action="generate-distribution"]');
      await until(driver, "return document.querySelector('.dist-busy .modal-title')?.textContent === 'Gerando distribuição...';", "o diálogo de espera");
      // Neither Escape nor a click on the backdrop takes it away.
      await driver.actions().sendKeys(Key.ESCAPE).perform();
      await driver.actions().move({ x: 6, y: 6, origin: Origin.VIEWPORT }).click().perform();
      await painted(driver);
      assert.ok(await driver.executeScript("return Boolean(document.querySelector('.dist-busy'));"), "o diálogo de espera continua");
      await shoot(q, driver, "distribution-busy-1140x660");
      await host.answerFileDialog(picked, { title: FOLDER_DIALOG });
      await until(driver, "return document.querySelector('.dist-result') && !document.querySelector('.dist-busy');", "o resultado", 120000);
      await waitToast(driver, "Distribuição gerada.");
      const folder = path.join(picked, "papelaria");
      assert.deepEqual(await texts(driver, ".dist-result p"), ["Distribuição gerada com sucesso.", `Executável: ${path.join(folder, "papelaria")}`,
        `Leia-me: ${path.join(folder, "leia-me.txt")}`, `ZIP: ${path.join(picked, "papelaria.zip")}`, "Ícone do app: não aplicado"]);
      // The new result is brought into view.
      assert.ok(await driver.executeScript("const r = document.querySelector('.dist-result').getBoundingClientRect(); return r.bottom <= innerHeight + 1 && r.top >= 0;"));
      await shoot(q, driver, "distribution-result-1140x660");

      // Cancelled: the error as a toast, the view as it was.
      await click(driver, '[data-action="generate-distribution"]');
      await until(driver, "return document.querySelector('.dist-busy');", "o diálogo de espera");
      await host.answerFileDialog("", { title: FOLDER_DIALOG });
      await waitToast(driver, "nenhuma pasta selecionada");
      await until(driver, "return !document.querySelector('.dist-busy');", "o diálogo fechado");
      assert.equal((await texts(driver, ".dist-result p")).length, 5);
    } finally {
      host.close();
    }

    // Back and in again: the options of the last build.
    // A real click would first scroll the button under the manager's toolbar.
    await press(driver, '[data-action="close-distribution-view"]');
    await until(driver, "return document.querySelector('[data-action=\"open-distribution-view\"]');", "a aba config");
    assert.deepEqual(await openView(driver), { fields: [HOSTILE, "https://loja.example", PHONE], boxes: [true, true, false], result: false, focused: "distributionVendorName" });
  } finally {
    await q.stop();
  }

  try {
    await asFreshUser(async (user) => {
      const file = path.join(user.folder, "papelaria");
      copyFileSync(path.join(picked, "papelaria", "papelaria"), file);
      writeFileSync(file, readFileSync(file), { mode: 0o755 });
      await startDistributed(file, user, async (d, driver) => {
        // White label: no brand button and no "Criado com Quorvel".
        assert.equal(await driver.executeScript("return document.querySelector('.distributed-brand');"), null);
        await openMenu(driver, "distributed-file");
        assert.deepEqual(await menuEntries(driver), [["Pasta de dados", "distributed-open-data-folder"], ["Criar atalho", "distributed-create-shortcut"],
          ["Efetuar backup", "distributed-create-backup"], ["Restaurar backup", "distributed-restore-backup"]]);
        for (const [width, height] of VIEWER_SIZES) {
          await sizeWindow(driver, width, height);
          await shoot(d, driver, `distributed-file-menu-${width}x${height}`);
        }
        await sizeWindow(driver, 1140, 660);
        await driver.actions().sendKeys(Key.ESCAPE).perform();
        await openMenu(driver, "distributed-about");
        assert.deepEqual(await menuEntries(driver), [["Dados do fornecedor", "distributed-vendor-info"], ["Site do fornecedor", "distributed-vendor-site"],
          ["Canal de suporte", "distributed-support-channel"]]);

        // A support channel that is no address: the dialog with its text.
        await click(driver, '[data-action="distributed-support-channel"]');
        await waitDialog(driver, "Canal de suporte");
        assert.deepEqual(await texts(driver, ".dialog-layer .modal-content p"), [PHONE]);
        await click(driver, '.dialog-layer .modal-foot [data-action="close-modal"]');

        // The vendor's name with markup stays text.
        await openMenu(driver, "distributed-about");
        await click(driver, '[data-action="distributed-vendor-info"]');
        await waitDialog(driver, "Dados do fornecedor");
        assert.deepEqual(await texts(driver, ".dialog-layer dd"), ["Papelaria", "papelaria", HOSTILE, "https://loja.example", PHONE]);
        assert.equal(await driver.executeScript("return document.querySelector('img[src=\"x\"]');"), null);
        assert.notEqual(await driver.getTitle(), "invadido");
        for (const [width, height] of VIEWER_SIZES) {
          await sizeWindow(driver, width, height);
          await shoot(d, driver, `distributed-vendor-${width}x${height}`);
        }
        await sizeWindow(driver, 1140, 660);
        await driver.actions().sendKeys(Key.ESCAPE).perform();
        await until(driver, "return !document.querySelector('.dialog-layer');", "o diálogo fechado");

        // A backup from the menu, restored and then deleted from the restore dialog.
        await driver.switchTo().frame(await driver.findElement(By.css(".viewer-frame")));
        await until(driver, "return document.body?.dataset.saved === '1';", "o registro do app gravado", 60000);
        await driver.switchTo().defaultContent();
        // The task dialog may come and go between two looks: every dialog title shown is kept.
        await driver.executeScript(`window.__titles = [];
          new MutationObserver(() => { for (const t of document.querySelectorAll('.dialog-layer .modal-title')) window.__titles.push(t.textContent); })
            .observe(document.getElementById('app'), { childList: true, subtree: true });`);
        await openMenu(driver, "distributed-file");
        await click(driver, '[data-action="distributed-create-backup"]');
        const made = await until(driver, "const t = document.querySelector('#app .toast')?.textContent.trim() || ''; return t.startsWith('Backup criado') ? t : null;", "o backup criado", 90000);
        const name = made.replace(/^Backup criado: /, "");
        assert.match(name, /^papelaria_\d{4}-\d\d-\d\d-\d\d-\d\d\.zip$/);
        assert.ok((await driver.executeScript("return window.__titles;")).includes("Efetuar backup"));
        await openMenu(driver, "distributed-file");
        await click(driver, '[data-action="distributed-restore-backup"]');
        await waitDialog(driver, "Restaurar backup");
        assert.deepEqual(await texts(driver, ".backup-row strong"), [name]);
        assert.equal(await driver.executeScript("return document.querySelector('[data-action=\"distributed-delete-selected-backups\"]').disabled;"), true);
        await click(driver, "#distributedRestoreSelectAll");
        await until(driver, "return !document.querySelector('[data-action=\"distributed-delete-selected-backups\"]').disabled;", "excluir selecionados ativo");
        assert.match((await texts(driver, ".select-all"))[0], /1 selecionado\(s\)$/);
        for (const [width, height] of VIEWER_SIZES) {
          await sizeWindow(driver, width, height);
          const layout = await laidOut(driver, ".dialog-layer .modal-foot .btn, .backup-row .btn, .backup-pick");
          assert.deepEqual(layout, { wide: false, hits: [], cut: [] }, `${width}x${height}`);
          // The keyboard's way to the row's button shows where the focus is.
          await driver.executeScript("document.querySelector('.backup-row [data-backup-select]').focus();");
          await driver.actions().sendKeys(Key.TAB).perform();
          const focus = await driver.executeScript("const e = document.activeElement; return [e.dataset.action, getComputedStyle(e).outlineStyle];");
          assert.equal(focus[0], "distributed-confirm-restore-backup");
          assert.notEqual(focus[1], "none", `${width}x${height}`);
          await shoot(d, driver, `distributed-restore-${width}x${height}`);
        }
        await sizeWindow(driver, 1140, 660);
        await press(driver, '.backup-row [data-action="distributed-confirm-restore-backup"]');
        await until(driver, "return document.querySelector('.dialog-layer-confirm .modal-content')?.textContent.trim() === 'Restaurar este backup?';", "a pergunta de restauração");
        await press(driver, '[data-action="confirm-accept"]');
        await waitDialog(driver, "Restaurar backup");
        await waitToast(driver, "Backup restaurado com sucesso.");

        await openMenu(driver, "distributed-file");
        await click(driver, '[data-action="distributed-restore-backup"]');
        // The restore kept what it replaced in a backup of its own.
        await until(driver, "return document.querySelectorAll('.backup-row').length === 2;", "as duas linhas");
        // It is named by the minute of the restore, which may follow the backup's: the
        // name comes from the list, and only its form and its place are checked.
        const [before, ...older] = await texts(driver, ".backup-row strong");
        assert.deepEqual(older, [name]);
        const stamp = (file) => file.match(/^papelaria_(\d{4}-\d\d-\d\d-\d\d-\d\d)(_antes-da-restauracao)?\.zip$/)?.[1];
        assert.match(before, /^papelaria_\d{4}-\d\d-\d\d-\d\d-\d\d_antes-da-restauracao\.zip$/);
        assert.ok(stamp(before) >= stamp(name), `${before} depois de ${name}`);
        await press(driver, `.backup-row [data-action="distributed-delete-backup"][data-name="${before}"]`);
        await until(driver, "return document.querySelector('.dialog-layer-confirm .modal-content')?.textContent.trim() === 'Apagar este backup?';", "a pergunta de exclusão");
        await press(driver, '[data-action="confirm-accept"]');
        await waitToast(driver, "Backup apagado.");
        await until(driver, `return JSON.stringify([...document.querySelectorAll('.backup-row strong')].map((e) => e.textContent)) === ${JSON.stringify(JSON.stringify([name]))};`, "a lista sem o apagado");
        await click(driver, "#distributedRestoreSelectAll");
        await until(driver, "return !document.querySelector('[data-action=\"distributed-delete-selected-backups\"]').disabled;", "excluir selecionados ativo");
        await press(driver, '[data-action="distributed-delete-selected-backups"]');
        await until(driver, "return document.querySelector('.dialog-layer-confirm .modal-content')?.textContent.trim() === 'Apagar 1 backup(s) selecionado(s)?';", "a pergunta da seleção");
        await press(driver, '[data-action="confirm-accept"]');
        await until(driver, "return document.querySelector('.dialog-layer .empty-note')?.textContent.trim() === 'Nenhum backup encontrado para este aplicativo.';", "a lista vazia");
        await waitToast(driver, "Backup apagado.");
        assert.match((await texts(driver, ".select-all"))[0], /0 selecionado\(s\)$/);
      });
    });
  } finally {
    rmSync(scratch, { recursive: true, force: true });
  }
});

test("a distribution's skills add their entries to Arquivo, and a branded one shows the brand and the about dialog", { timeout: 200000 }, async () => {
  const port = await freePort();
  await asFreshUser(async (user) => {
    const file = path.join(user.folder, "caixa");
    writeFileSync(file, distributionOf(readFileSync(exe), {
      app_id: "caixa", name: "Caixa", description: "", vendor_name: "Caixa Ltda", vendor_email: "contato@caixa.example",
      vendor_site_url: "", support_channel: "", white_label: false, distribution_id: "", generated_at: "",
      product_site_url: "", local_server_port: port, bundle_sha1: "", skills: ["data_server", "task_scheduler", "startup_windows"],
    }, { "app/index.html": "<!doctype html><meta charset=utf-8><title>Caixa</title><h1>Caixa</h1>" }), { mode: 0o755 });
    await startDistributed(file, user, async (d, driver) => {
      await openMenu(driver, "distributed-file");
      assert.deepEqual((await menuEntries(driver)).map(([label]) => label), ["Pasta de dados", "Criar atalho", "Efetuar backup", "Servidor de dados",
        "Restaurar backup", "Tarefas agendadas", "Iniciar com o sistema"]);
      // The scheduler's entry shows a clock and start-up's a play sign, drawn beside their names.
      const icons = await driver.executeScript(`return [...document.querySelectorAll('.cmenu.open .cmenu-item')].map((e) => {
        const use = e.querySelector('svg.icon use');
        const box = use && e.querySelector('svg.icon').getBoundingClientRect();
        return [e.textContent.trim(), use ? use.getAttribute('href') : '', box ? box.width > 0 && box.height > 0 : false];
      }).filter(([, href]) => href);`);
      assert.deepEqual(icons, [["Tarefas agendadas", "#icon-clock", true], ["Iniciar com o sistema", "#icon-play", true]]);
      await driver.actions().sendKeys(Key.ESCAPE).perform();
      assert.ok(await driver.executeScript("return Boolean(document.querySelector('.distributed-brand[title=\"Abrir site do Quorvel\"]'));"));
      await openMenu(driver, "distributed-about");
      assert.deepEqual((await menuEntries(driver)).map(([label]) => label), ["Criado com Quorvel", "Dados do fornecedor"]);
      await click(driver, '[data-action="distributed-about-quorvel"]');
      await waitDialog(driver, "Criado com Quorvel");
      const about = await texts(driver, ".dialog-layer .modal-content p, .dialog-layer dd, .dialog-layer .modal-foot .btn");
      assert.deepEqual(about, ["Caixa foi empacotado com Quorvel.", "Caixa", "caixa", "contato@caixa.example",
        "O Quorvel é uma plataforma de criação de aplicativos. Não somos responsáveis por aplicativos criados ou distribuídos por terceiros. Só instale e use aplicativos criados por fornecedores de sua confiança.",
        "Abrir Quorvel", "Fechar"]);
      for (const [width, height] of VIEWER_SIZES) {
        await sizeWindow(driver, width, height);
        const layout = await laidOut(driver, ".distributed-menubar .menu-trigger, .distributed-brand, .dialog-layer .modal-foot .btn");
        assert.deepEqual(layout, { wide: false, hits: [], cut: [] }, `${width}x${height}`);
        await shoot(d, driver, `distributed-about-${width}x${height}`);
      }
    });
  });
});
