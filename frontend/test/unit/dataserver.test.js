import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createPage } from '../../src/page/page.js';
import { dataServerDialog } from '../../src/features/dataserver/dialogs.js';
import { dataServerAddress, dataServerAppFolder } from '../../src/features/dataserver/state.js';
import { backupFlow, restoreFlow } from '../../src/features/viewer/flows.js';
import { fakeBridge, fakePage } from './fake_page.js';

const APP = { id: 'caixa', name: 'Caixa', description: '', is_remote: false };
const ACTIVE = {
  app_id: 'caixa', port: 62010, active: true, local_url: 'http://127.0.0.1:62010/', network_url: 'http://192.168.0.9:62010/',
  api_url: 'http://127.0.0.1:62010/api/api.php', api_dir: 'C:\\apps\\caixa\\api', message: 'Servidor ativado.', error: '',
};
const INACTIVE = { ...ACTIVE, active: false, network_url: '', message: 'Servidor de dados desativado.' };

function manager(answers = {}, state = {}) {
  const page = fakePage();
  const bridge = fakeBridge({ GetDataServerStatus: INACTIVE, ListBackups: [], CopyText: null, ...answers });
  const shell = createPage({ ...page.env, bridge });
  Object.assign(shell.state, {
    loading: false, boot: { launch_mode: 'manage' }, view: 'details', tab: 'config', currentApp: APP,
    appSkills: [{ key: 'data_server', enabled: true }], ...state,
  });
  const act = (name, dataset = {}) => shell.dispatch(shell.registry.actions[name], { dataset });
  const calls = (name) => bridge.calls.filter((c) => c[0] === name).map((c) => c.slice(1));
  return { page, bridge, shell, act, calls };
}

const buttonOf = (html, action) => new RegExp(`<button[^>]*data-action="${action}"[^>]*>`).exec(html)?.[0] ?? '';
const disabled = (html, action) => / disabled/.test(buttonOf(html, action));

test('the address: the network one first, else the local one, else the API, without a trailing slash', () => {
  const cases = [
    [{ network_url: 'http://192.168.0.9:1/', local_url: 'http://127.0.0.1:1/' }, 'http://192.168.0.9:1'],
    [{ network_url: ' ', local_url: 'http://127.0.0.1:1//' }, 'http://127.0.0.1:1'],
    [{ api_url: 'http://127.0.0.1:1/api/' }, 'http://127.0.0.1:1/api'],
    [{}, ''],
    [null, ''],
  ];
  for (const [status, want] of cases) assert.equal(dataServerAddress(status), want, JSON.stringify(status));
});

test('the app folder drops a last part named api after either separator', () => {
  const cases = [
    ['C:\\apps\\caixa\\api', 'C:\\apps\\caixa'],
    ['/home/u/apps/caixa/api', '/home/u/apps/caixa'],
    ['/home/u/apps/caixa/API/', '/home/u/apps/caixa'],
    ['/home/u/apps/caixa/apis', '/home/u/apps/caixa/apis'],
    ['/home/u/apps/rapi', '/home/u/apps/rapi'],
  ];
  for (const [dir, want] of cases) assert.equal(dataServerAppFolder(dir), want, dir);
});

test('the dialog: an inactive status shows no address and only Ativar of the state buttons', () => {
  const html = dataServerDialog({ kind: 'data-server', appID: 'caixa', status: INACTIVE, pending: false });
  assert.match(html, /class="modal data-server-modal"/);
  assert.match(html, /data-server-status inactive"><strong>Inativo<\/strong><span>Servidor de dados desativado\.<\/span>/);
  assert.doesNotMatch(html, /Endereço do app/);
  assert.match(html, /Pasta local do app[\s\S]*value="C:\\apps\\caixa"/);
  assert.equal(disabled(html, 'start-data-server'), false);
  assert.equal(disabled(html, 'stop-data-server'), true);

  const on = dataServerDialog({ kind: 'data-server', status: ACTIVE, pending: false });
  assert.match(on, /data-server-status active"><strong>Ativo<\/strong>/);
  assert.match(on, /Endereço do app[\s\S]*value="http:\/\/192\.168\.0\.9:62010"/);
  assert.equal(disabled(on, 'start-data-server'), true);
  assert.equal(disabled(on, 'stop-data-server'), false);
  assert.equal(disabled(on, 'copy-data-server-url'), false);

  const busy = dataServerDialog({ kind: 'data-server', status: { ...ACTIVE, error: 'porta <ocupada>', pending: true, pending_title: 'Parando', pending_message: 'Parando o servidor de dados local...' }, pending: true });
  assert.match(busy, /data-server-status active"><strong>Parando<\/strong><span>Parando o servidor de dados local\.\.\.<\/span>/);
  assert.match(busy, /alert-danger[\s\S]*porta &lt;ocupada&gt;/);
  for (const action of ['refresh-data-server-status', 'open-data-server-api-folder', 'stop-data-server', 'start-data-server', 'copy-data-server-url']) {
    assert.equal(disabled(busy, action), true, action);
  }
});

test('opening asks the status of the current app; a failing call leaves no pending marks and a toast', async () => {
  const { shell, act, calls } = manager();
  await act('open-data-server');
  assert.deepEqual(calls('GetDataServerStatus'), [['caixa']]);
  assert.equal(shell.state.modal.kind, 'data-server');
  assert.equal(shell.state.modal.pending, false);
  assert.equal(shell.state.modal.port, 62010);

  const failing = manager({ GetDataServerStatus: new Error('catálogo indisponível') }, { boot: { launch_mode: 'app', launch_app_id: ' loja ' } });
  await failing.act('open-data-server');
  assert.deepEqual(failing.calls('GetDataServerStatus'), [['loja']]);
  assert.equal(failing.shell.state.modal.pending, false);
  assert.equal(failing.shell.state.modal.status.pending, false);
  assert.equal(failing.shell.state.toast, 'catálogo indisponível');

  const none = manager({}, { currentApp: null });
  await none.act('open-data-server');
  assert.equal(none.shell.state.toast, 'Aplicativo sem id_app disponível para configurar o servidor de dados.');
  assert.equal(none.shell.state.modal, null);
});

test('start, stop and copy take the answers and tell of them', async () => {
  const { shell, act, calls } = manager({ StartDataServer: ACTIVE, StopDataServer: INACTIVE });
  await act('open-data-server');
  await act('start-data-server');
  assert.deepEqual(calls('StartDataServer'), [['caixa']]);
  assert.equal(shell.state.modal.status.active, true);
  assert.equal(shell.state.toast, 'Servidor de dados iniciado.');
  await act('copy-data-server-url');
  assert.deepEqual(calls('CopyText'), [['http://192.168.0.9:62010']]);
  await act('stop-data-server');
  assert.equal(shell.state.modal.status.active, false);
  assert.equal(shell.state.toast, 'Servidor de dados parado.');

  // A failed stop keeps the status shown before it, without the marks.
  const failing = manager({ StartDataServer: ACTIVE, StopDataServer: new Error('não parou') });
  await failing.act('open-data-server');
  await failing.act('start-data-server');
  await failing.act('stop-data-server');
  assert.equal(failing.shell.state.modal.status.active, true);
  assert.equal(failing.shell.state.modal.status.pending, false);
  assert.equal(failing.shell.state.modal.pending, false);
  assert.equal(failing.shell.state.toast, 'não parou');
});

test('a data-server app backs up through the data API and the shown lists are read again', async () => {
  const listed = [{ name: 'backup_2.sqlite' }, { name: 'backup_1.sqlite' }];
  const { shell, calls } = manager({ CreateDataServerBackup: { name: 'backup_2.sqlite' }, ListBackups: listed });
  await backupFlow(shell, 'caixa', 'Efetuar backup', '', false);
  assert.deepEqual(calls('CreateDataServerBackup'), [['caixa']]);
  assert.deepEqual(calls('RunIndexedDBBackup'), []);
  assert.deepEqual(shell.state.backups, listed);
  assert.equal(shell.state.toast, 'Backup criado: backup_2.sqlite');

  const nameless = manager({ CreateDataServerBackup: {} }, { view: 'list' });
  await backupFlow(nameless.shell, 'caixa', '', '', false);
  assert.deepEqual(nameless.calls('ListBackups'), [], 'no screen shows the list');
  assert.equal(nameless.shell.state.toast, 'Backup criado com sucesso.');
});

test('a restore in an app window reads the dialog list again, keeps its ticks still listed and reloads the frame', async () => {
  let reloaded = 0;
  const frame = { contentWindow: { location: { reload() { reloaded += 1; } } }, src: 'x' };
  const { shell, page, calls } = manager(
    { RestoreDataServerBackup: null, ListBackups: [{ name: 'a.sqlite' }, { name: 'antes_restaurar_1.sqlite' }] },
    {
      boot: { launch_mode: 'app', launch_app_id: 'caixa' }, view: 'viewer',
      modal: { kind: 'distributed-restore-backup', appID: 'caixa', backups: [{ name: 'a.sqlite' }, { name: 'b.sqlite' }], selectedBackups: ['a.sqlite', 'b.sqlite'] },
    },
  );
  page.container.querySelector = (css) => (css === '.viewer-frame' ? frame : null);
  await restoreFlow(shell, 'caixa', 'a.sqlite');
  assert.deepEqual(calls('RestoreDataServerBackup'), [['caixa', 'a.sqlite']]);
  assert.deepEqual(shell.state.modal.selectedBackups, ['a.sqlite']);
  assert.equal(shell.state.modal.backups.length, 2);
  assert.equal(reloaded, 1);
  assert.equal(shell.state.toast, 'Backup restaurado com sucesso.');

  // A frame of another origin refuses its reload: its address is set again.
  const foreign = { contentWindow: { location: { reload() { throw new Error('SecurityError'); } } }, src: 'http://x/' };
  let assigned = '';
  Object.defineProperty(foreign, 'src', { get: () => 'http://x/', set: (v) => { assigned = v; } });
  page.container.querySelector = (css) => (css === '.viewer-frame' ? foreign : null);
  await restoreFlow(shell, 'caixa', 'a.sqlite');
  assert.equal(assigned, 'http://x/');

  // A failing restore changes no list and reports its error.
  const failing = manager({ RestoreDataServerBackup: new Error('Backup não encontrado.') }, { backups: [{ name: 'x.sqlite' }] });
  await assert.rejects(restoreFlow(failing.shell, 'caixa', 'x.sqlite'), /Backup não encontrado\./);
  assert.deepEqual(failing.calls('ListBackups'), []);
  assert.deepEqual(failing.shell.state.backups, [{ name: 'x.sqlite' }]);
});

test('a data-server restore tells every window of the app when the back end can', async () => {
  let reloaded = 0;
  const frame = { contentWindow: { location: { reload() { reloaded += 1; } } }, src: 'x' };
  const { shell, page, calls } = manager(
    { RestoreDataServerBackup: null, ReloadAppWindows: null },
    { boot: { launch_mode: 'app', launch_app_id: 'caixa' }, view: 'viewer' },
  );
  page.container.querySelector = (css) => (css === '.viewer-frame' ? frame : null);
  await restoreFlow(shell, 'caixa', 'a.sqlite');
  assert.deepEqual(calls('ReloadAppWindows'), [['caixa']]);
  assert.equal(reloaded, 0);  // the back end's event reloads this window too
});
