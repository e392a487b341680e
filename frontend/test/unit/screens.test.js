import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createState } from '../../src/page/state.js';
import { registryOf } from '../../src/page/page.js';
import { renderDialogLayer } from '../../src/page/layers.js';
import { renderAppList, renderDetails } from '../../src/features/catalog/view.js';
import { renderMenubar } from '../../src/features/navigation/view.js';
import { renderViewerShell } from '../../src/features/viewer/view.js';
import { databaseRepairDialog, productUpdateDialog } from '../../src/features/system/view.js';
import { features } from './fake_page.js';

const dialogs = registryOf(features).dialogs;

function stateWith(fields) {
  return Object.assign(createState(features), { loading: false }, fields);
}

const hostile = '<img src=x onerror="window.__x=1">';

test('app cards escape every text from data', () => {
  const html = renderAppList(stateWith({
    boot: { server_url: 'http://127.0.0.1:49219' },
    apps: [{ id: 'x"y', name: hostile, description: `'&'` }],
  }));
  assert.ok(!html.includes('<img src=x'));
  assert.ok(html.includes('&lt;img src=x onerror=&quot;window.__x=1&quot;&gt;'));
  assert.ok(html.includes('data-id="x&quot;y"'));
  assert.ok(html.includes('&#039;&amp;&#039;'));
  assert.ok(html.includes('alt="Logo do app &lt;img'));
});

test('app list: count, logo only with a server, long descriptions as a button', () => {
  const apps = [
    { id: 'curta', name: 'Curta', description: 'a'.repeat(250) },
    { id: 'longa', name: 'Longa', description: 'b'.repeat(251), is_remote: true },
  ];
  let html = renderAppList(stateWith({ boot: { server_url: '' }, apps }));
  assert.ok(html.includes('2 de 2 apps no Quorvel'));
  assert.ok(!html.includes('logo.png'));
  assert.equal((html.match(/data-action="show-description"/g) || []).length, 1);
  assert.ok(html.includes(`${'b'.repeat(250)}...`));
  assert.equal((html.match(/App Remoto/g) || []).length, 1);
  html = renderAppList(stateWith({ boot: { server_url: 'http://127.0.0.1:49219' }, apps, logoNonce: 4 }));
  assert.ok(html.includes('src="http://127.0.0.1:49219/apps/curta/logo.png?v=4"'));
});

test('a filter that matches nothing shows the welcome panel and a zero count', () => {
  const html = renderAppList(stateWith({ boot: { product_site_url: 'https://site.example/' }, apps: [{ id: 'a', name: 'A' }], appFilter: 'zzz' }));
  assert.ok(html.includes('0 de 1 app no Quorvel'));
  assert.ok(html.includes('Crie ou ative seu primeiro aplicativo!'));
  assert.ok(html.includes('data-url="https://site.example/apps"'));
  assert.ok(html.includes('data-action="clear-app-filter"'));
});

test('details: new apps get only the data tab enabled and no folder/duplicate/delete', () => {
  const html = renderDetails(stateWith({ view: 'details', tab: 'dados', currentApp: null }));
  assert.ok(html.includes('Novo app'));
  assert.equal((html.match(/data-action="set-tab"[^>]*disabled/g) || []).length, 4);
  for (const action of ['open-app-location', 'open-duplicate-app', 'delete-current-app']) assert.ok(!html.includes(action), action);
  assert.ok(html.includes('Nenhuma habilidade selecionada.'));
});

test('details: a remote app shows only its data tab and no skills panel', () => {
  const html = renderDetails(stateWith({ view: 'details', tab: 'dados', currentApp: { id: 'r', name: 'R', is_remote: true }, draft: { id: 'r', name: 'R', description: '' } }));
  assert.equal((html.match(/data-action="set-tab"/g) || []).length, 1);
  assert.ok(!html.includes('Habilidades integradas'));
  assert.ok(html.includes('id="appID" class="input" type="text" autocomplete="off" spellcheck="false" value="r" disabled'));
  const menu = renderMenubar(stateWith({ currentApp: { id: 'r', is_remote: true }, boot: {} }));
  assert.ok(menu.includes('data-tab="backup"') && !menu.includes('data-tab="ia"'));
});

function viewerMenu(boot, skills) {
  return renderViewerShell(stateWith({ boot, appSkills: skills.map((key) => ({ key, enabled: true })) }));
}

function fileItems(html) {
  const file = html.split('data-menu="')[1];
  return [...file.split('</div>')[0].matchAll(/data-action="([^"]+)"/g)].map((m) => m[1]);
}

test('viewer file menus follow the skills and the launch mode', () => {
  const app = viewerMenu({ launch_mode: 'app', launch_url: 'http://127.0.0.1:1/apps/a/' }, ['data_server', 'task_scheduler', 'startup_windows']);
  assert.deepEqual(fileItems(app), ['viewer-open-app-location', 'viewer-create-shortcut', 'viewer-create-backup', 'open-data-server', 'viewer-restore-backup', 'open-task-scheduler']);
  assert.ok(app.includes('distributed-shell viewer-shell'));
  assert.ok(app.includes('class="distributed-brand"'));
  const dist = viewerMenu({ launch_mode: 'distributed', launch_url: 'http://127.0.0.1:1/apps/a/', distribution_white_label: true }, ['startup_windows']);
  assert.deepEqual(fileItems(dist), ['distributed-open-data-folder', 'distributed-create-shortcut', 'distributed-create-backup', 'distributed-restore-backup', 'open-startup-windows']);
  // The scheduler and start-up entries carry their clock and play; the others only their text.
  assert.match(app, /data-action="open-task-scheduler"><svg class="icon"[^>]*><use href="#icon-clock"><\/use><\/svg><span>Tarefas agendadas<\/span><\/button>/);
  assert.match(dist, /data-action="open-startup-windows"><svg class="icon"[^>]*><use href="#icon-play"><\/use><\/svg><span>Iniciar com o sistema<\/span><\/button>/);
  assert.match(app, /data-action="viewer-restore-backup">Restaurar backup<\/button>/);
  assert.ok(!dist.includes('viewer-shell'));
  assert.ok(!dist.includes('distributed-brand'));
  assert.ok(!dist.includes('Criado com Quorvel'));
  assert.ok(dist.includes('title="Aplicativo"'));
});

test('viewer: a launch error replaces the frame; unsafe addresses never become the frame', () => {
  const err = viewerMenu({ launch_mode: 'app', launch_error: 'sem <index>' }, []);
  assert.ok(err.includes('class="viewer-error"') && err.includes('sem &lt;index&gt;') && !err.includes('viewer-frame'));
  const bad = viewerMenu({ launch_mode: 'app', launch_url: 'javascript:alert(1)', launch_app_id: 'a' }, []);
  assert.ok(bad.includes('src="about:blank"'));
  const about = viewerMenu({ launch_mode: 'app', launch_url: 'http://h/', vendor_site_url: 'https://v', vendor_support: '+55 11' }, []);
  assert.ok(['distributed-about-quorvel', 'distributed-vendor-info', 'distributed-vendor-site', 'distributed-support-channel'].every((a) => about.includes(a)));
  assert.ok(about.includes('title="App interno"'));
});

test('update dialogs and the pill', () => {
  const s = stateWith({ boot: { product_version: '1.0.135' }, productUpdate: { checked: true, available: true, minimum_version: '1.1' } });
  assert.ok(productUpdateDialog(s).includes('A versão atual é 1.0.135. Foi detectada uma versão 1.1 mais nova.'));
  assert.ok(renderMenubar(s).includes('toolbar-update-pill'));
  s.productUpdate.required = true;
  assert.ok(!renderMenubar(s).includes('toolbar-update-pill'));
});

test('repair dialog: reload only when asked, button disabled while running', () => {
  const report = { success: false, message: 'falhou <x>', steps: ['passo 1'], tables_created: 2 };
  let html = databaseRepairDialog(stateWith({ modal: { kind: 'database-repair', running: false, report, needs_reload: true } }));
  assert.ok(html.includes('Recarregar Quorvel') && html.includes('falhou &lt;x&gt;') && html.includes('alert-danger'));
  assert.ok(html.includes('<strong>2</strong>') && html.includes('<strong>0</strong>'));
  html = databaseRepairDialog(stateWith({ modal: { kind: 'database-repair', running: true, report: null, needs_reload: false } }));
  assert.ok(!html.includes('Recarregar Quorvel') && /Reparando\.\.\.<\/span><\/button>/.test(html) && html.includes('disabled'));
});

test('dialog layer: unknown kinds draw nothing; every dialog is a labelled modal', () => {
  assert.equal(renderDialogLayer(stateWith({ modal: { kind: 'nope' } }), dialogs), '');
  const html = renderDialogLayer(stateWith({ modal: { kind: 'skill-details', skill: { key: 'smtp_email', name: 'A & B', prompt_file: 'p.txt', prompt_text: '' } } }), dialogs);
  assert.ok(html.startsWith('<div class="modal-backdrop" data-action="close-modal"><section class="modal modal-wide" role="dialog" aria-modal="true" aria-label="A &amp; B" data-modal-body tabindex="-1">'));
  assert.ok(html.includes('Sem documentação disponível.'));
});

test('a long list draws only its window of cards, with padding for the rest', () => {
  const apps = Array.from({ length: 1000 }, (_, i) => ({ id: `app-${i}`, name: `App ${i}`, has_logo: i % 2 === 0, logo_nonce: i % 2 === 0 ? `n${i}` : '' }));
  const boot = { server_url: 'http://127.0.0.1:49219' };
  let html = renderAppList(stateWith({ boot, apps }));
  assert.ok(html.includes('1000 de 1000 apps no Quorvel'));
  assert.equal((html.match(/class="app-card"/g) || []).length, 24);
  html = renderAppList(stateWith({ boot, apps, logoNonce: 7, appWindow: { firstRow: 100, rows: 5 }, appLayout: { columns: 3, pitch: 200 } }));
  const ids = [...html.matchAll(/data-key="app-(app-\d+)"/g)].map((m) => m[1]);
  assert.deepEqual(ids, Array.from({ length: 15 }, (_, i) => `app-${300 + i}`));
  assert.ok(html.includes('style="padding-top:20000px;padding-bottom:45800px"'));
  // a logo is asked for only where the list says there is one, with that logo's nonce
  assert.equal((html.match(/logo\.png/g) || []).length, 8);
  assert.ok(html.includes('src="http://127.0.0.1:49219/apps/app-300/logo.png?v=7-n300"'));
  assert.ok(!html.includes('app-301/logo.png'));
  // a window past the end of a filtered list is pulled back to its last rows
  html = renderAppList(stateWith({ boot, apps, appFilter: 'App 9', appWindow: { firstRow: 100, rows: 2 }, appLayout: { columns: 3, pitch: 200 } }));
  assert.ok(html.includes('111 de 1000 apps no Quorvel'));
  assert.deepEqual([...html.matchAll(/data-key="app-(app-\d+)"/g)].map((m) => m[1]), ['app-994', 'app-995', 'app-996', 'app-997', 'app-998', 'app-999']);
  assert.ok(html.includes('style="padding-top:7000px;padding-bottom:0px"'));
  // a short one is drawn whole, whatever the window says
  html = renderAppList(stateWith({ boot, apps, appFilter: 'App 99', appWindow: { firstRow: 100, rows: 2 }, appLayout: { columns: 3, pitch: 200 } }));
  assert.equal((html.match(/class="app-card"/g) || []).length, 11);
  assert.ok(!html.includes('padding-top'));
});

test('typing, deleting and retyping in the filter shows what a fresh filter finds', () => {
  const apps = ['Caixa', 'Caixa Loja', 'Loja', 'Estoque da Loja', 'Cadastro'].map((name, i) => ({ id: `a${i}`, name }));
  const drawn = (appFilter) => [...renderAppList(stateWith({ apps, appFilter })).matchAll(/data-key="app-(a\d)"/g)].map((m) => m[1]);
  for (const text of ['c', 'ca', 'cai', 'caix', 'ca', 'cad', '', 'loja', ' LOJA ', 'a loja', 'oja', 'x', 'o']) {
    const fresh = apps.filter((a) => a.name.toLowerCase().includes(text.trim().toLowerCase()) || a.id.includes(text.trim().toLowerCase())).map((a) => a.id);
    assert.deepEqual(drawn(text), fresh, text);
  }
});
