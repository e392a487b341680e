import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createPage } from '../../src/page/page.js';
import { lastPathPart, nameFromFile } from '../../src/lib/file_name.js';
import { transferFields } from '../../src/features/transfer/fields.js';
import { fakeBridge, fakePage } from './fake_page.js';

globalThis.Element ??= class Element {};
const settle = () => new Promise((r) => setTimeout(r, 0));

function deferred() {
  let resolve;
  let reject;
  const promise = new Promise((res, rej) => { resolve = res; reject = rej; });
  return { promise, resolve, reject };
}

// The manager started on a scripted back end; `apps` is what ListApps answers now.
async function manager(extra = {}) {
  const page = fakePage();
  const world = { apps: [{ id: 'loja', name: 'Loja', description: 'Vendas' }] };
  const bridge = fakeBridge({
    Bootstrap: { server_url: 'http://127.0.0.1:49219' },
    GetRecentAIProvider: null,
    ListSkills: [],
    CheckProductUpdate: { checked: false },
    ListApps: () => world.apps,
    ListRequirements: [],
    SuggestAppID: (name) => `sugerido-${name.length}`,
    ...extra,
  });
  const shell = createPage({ ...page.env, bridge });
  await shell.start();
  const act = (name, data = {}) => shell.dispatch(shell.registry.actions[name], { dataset: data });
  const type = (id, value) => transferFields(shell, { type: 'input', target: Object.assign(new Element(), { id, value }) });
  const choose = (value) => transferFields(shell, {
    type: 'change', target: Object.assign(new Element(), { value, getAttribute: (n) => (n === 'name' ? 'generalRestoreMode' : null) }),
  });
  const html = () => page.container.innerHTML;
  const names = () => bridge.calls.map((c) => c[0]);
  return { shell, s: shell.state, bridge, world, act, type, choose, html, names };
}

async function onDetails(m, id = 'loja') {
  await m.act('refresh-apps');
  await m.act('open-details', { id });
  assert.equal(m.s.currentApp.id, id);
}

test('the name a file proposes', () => {
  const cases = [
    ['/home/ana/Downloads/controle_de--estoque.final.html', 'controle de estoque.final'],
    ['C:\\Users\\ana\\minha__loja-nova.zip', 'minha loja nova'],
    ['/tmp/.html', 'App importado'],
    ['/tmp/ - _ .html', 'App importado'],
    ['  painel  ', 'painel'],
    ['', 'App importado'],
  ];
  for (const [path, want] of cases) assert.equal(nameFromFile(path), want, path);
  assert.equal(lastPathPart('C:\\a/b\\geral.zip'), 'geral.zip');
  assert.equal(lastPathPart('geral.zip'), 'geral.zip');
});

test('a new app from a file: cancelled, direct, confirmed, and a backup that restores its data', async () => {
  const preview = { current: null };
  const result = { current: null };
  const m = await manager({
    SelectImportFile: () => preview.path ?? '',
    InspectImportFile: () => preview.current,
    ImportNewAppFile: (...args) => { m.world.apps = [...m.world.apps, { id: args[2], name: args[1], description: args[3] }]; return result.current; },
  });
  // a cancelled choice ends at once
  await m.act('new-app-import');
  assert.deepEqual(m.names().filter((n) => /Import/.test(n)), ['SelectImportFile']);

  // a file that needs no confirmation is imported without a dialog
  preview.path = '/tmp/notas.html';
  preview.current = { source_kind: 'html', name: 'Notas', app_id: 'notas', description: 'Minhas notas', needs_confirmation: false };
  result.current = { app_id: 'notas', app_name: 'Notas', source_kind: 'html', restore_url: '' };
  await m.act('new-app-import');
  assert.deepEqual(m.bridge.calls.find((c) => c[0] === 'ImportNewAppFile'), ['ImportNewAppFile', '/tmp/notas.html', 'Notas', 'notas', 'Minhas notas']);
  assert.equal(m.s.modal.kind, 'save-success');
  assert.equal(m.s.modal.title, 'App importado');
  assert.equal(m.s.modal.appID, 'notas');
  assert.equal(m.s.modal.canLaunch, true);
  assert.deepEqual([m.s.view, m.s.tab, m.s.currentApp.id, m.s.draft.name], ['details', 'dados', 'notas', 'Notas']);
  m.s.modal = null;

  // a file that needs review opens the dialog with the file's name and checks what is typed
  preview.path = '/tmp/caixa_da--loja.html';
  preview.current = { source_kind: 'html', name: '', app_id: 'caixa-da-loja', description: '', needs_confirmation: true, message: '' };
  await m.act('new-app-import');
  assert.equal(m.s.modal.kind, 'import-app');
  assert.equal(m.s.modal.name, 'caixa da loja');
  assert.match(m.html(), /O arquivo selecionado será tratado como o arquivo principal do novo app\./);
  assert.match(m.html(), /value="\/tmp\/caixa_da--loja\.html" readonly/);
  assert.match(m.html(), />Importar aplicativo</);
  m.type('importAppIdentifier', '  ');
  const before = m.bridge.calls.length;
  await m.act('confirm-import-app');
  assert.equal(m.s.toast, 'Informe um id_app válido para o aplicativo.');
  assert.equal(m.s.modal.kind, 'import-app');
  m.type('importAppIdentifier', 'Caixa Nova-');
  assert.equal(m.s.modal.appID, 'caixa-nova-');
  m.type('importAppName', '   ');
  await m.act('confirm-import-app');
  assert.equal(m.s.toast, 'Informe o nome do aplicativo.');
  assert.equal(m.bridge.calls.length, before);
  m.type('importAppName', ' Caixa ');
  m.type('importAppDescription', ' PDV ');
  result.current = { app_id: 'caixa-nova', restore_url: '' };
  await m.act('confirm-import-app');
  assert.deepEqual(m.bridge.calls.findLast((c) => c[0] === 'ImportNewAppFile'), ['ImportNewAppFile', '/tmp/caixa_da--loja.html', 'Caixa', 'caixa-nova', 'PDV']);
  assert.equal(m.s.currentApp.id, 'caixa-nova');

  // a backup finishes in the task page that restores its data
  preview.path = '/tmp/backup.zip';
  preview.current = { source_kind: 'backup', name: 'Notas', app_id: 'notas-2', description: 'x', needs_confirmation: true, message: '' };
  await m.act('new-app-import');
  assert.match(m.html(), /O backup selecionado instalará o app e restaurará os dados dele\./);
  assert.match(m.html(), />Importar backup</);
  result.current = { app_id: 'notas-2', source_kind: 'backup', restore_url: 'http://127.0.0.1:49219/__quorvel__/restore?x=1' };
  await m.act('confirm-import-app');
  assert.equal(m.s.modal.kind, 'web-task');
  assert.equal(m.s.modal.task, 'restore');
  assert.equal(m.s.modal.title, 'Concluir importação do backup');
  assert.equal(m.s.modal.url, 'http://127.0.0.1:49219/__quorvel__/restore?x=1');
  assert.equal(m.s.currentApp.id, 'notas-2');
  assert.match(m.html(), /class="task-frame" src="http:\/\/127\.0\.0\.1:49219\/__quorvel__\/restore\?x=1"/);
});

test('an import whose app is not listed leaves the app on screen and still reports', async () => {
  const m = await manager({
    SelectImportFile: '/tmp/a.html',
    InspectImportFile: { name: 'A', app_id: 'a', description: 'd', needs_confirmation: false },
    ImportNewAppFile: { app_id: 'sumiu', restore_url: '' },
  });
  await onDetails(m);
  m.s.tab = 'config';
  await m.act('new-app-import');
  assert.deepEqual([m.s.currentApp.id, m.s.tab, m.s.modal.kind], ['loja', 'dados', 'save-success']);
});

test('importing over the current app asks first; a backup goes on in the task page', async () => {
  const answer = { restore: '' };
  const m = await manager({
    SelectImportFile: '/tmp/nova.html',
    ImportFileIntoApp: () => ({ app_id: 'loja', restore_url: answer.restore }),
  });
  await onDetails(m);
  m.s.tab = 'versoes';
  m.shell.render();
  assert.match(m.html(), /data-action="import-version-file"/);
  const asked = m.act('import-version-file');
  await settle();
  assert.equal(m.s.confirm.text, 'Importar este arquivo e sobrescrever a versão atual do app?');
  m.shell.answerConfirm(false);
  await asked;
  assert.ok(!m.names().includes('ImportFileIntoApp'));

  for (const restore of ['', 'http://127.0.0.1:49219/__quorvel__/restore?y=2']) {
    answer.restore = restore;
    m.s.toast = '';
    const run = m.act('import-version-file');
    await settle();
    m.shell.answerConfirm(true);
    await run;
    assert.deepEqual(m.bridge.calls.findLast((c) => c[0] === 'ImportFileIntoApp'), ['ImportFileIntoApp', 'loja', '/tmp/nova.html']);
    if (restore) {
      assert.deepEqual([m.s.modal.kind, m.s.modal.title, m.s.modal.url], ['web-task', 'Restaurar dados do backup importado', restore]);
    } else {
      assert.equal(m.s.modal, null);
      assert.equal(m.s.toast, 'Versão atual sobrescrita com o arquivo selecionado.');
    }
  }
});

test('duplicating proposes a copy, follows the name, refuses an emptied id and ends on the copy', async () => {
  const m = await manager({
    DuplicateApp: (source, name, id) => {
      const app = { id, name, description: 'Vendas' };
      m.world.apps = [...m.world.apps, app];
      return app;
    },
  });
  await onDetails(m);
  await m.act('open-duplicate-app');
  assert.deepEqual(
    [m.s.modal.kind, m.s.modal.sourceID, m.s.modal.name, m.s.modal.appID],
    ['duplicate-app', 'loja', 'Loja - cópia', 'loja-copia'],
  );
  assert.match(m.html(), /value="Loja" readonly/);
  m.type('duplicateAppName', 'Loja 2');
  await settle();
  assert.equal(m.s.modal.appID, 'sugerido-6');
  m.type('duplicateAppIdentifier', '---');
  await m.act('confirm-duplicate-app');
  assert.equal(m.s.toast, 'Informe um id_app válido para o novo aplicativo.');
  assert.equal(m.s.modal.kind, 'duplicate-app');
  assert.ok(!m.names().includes('DuplicateApp'));
  m.type('duplicateAppIdentifier', 'Loja Dois');
  await m.act('confirm-duplicate-app');
  assert.deepEqual(m.bridge.calls.find((c) => c[0] === 'DuplicateApp'), ['DuplicateApp', 'loja', 'Loja 2', 'loja-dois']);
  assert.deepEqual([m.s.modal, m.s.currentApp.id, m.s.view, m.s.tab, m.s.toast], [null, 'loja-dois', 'details', 'dados', 'App duplicado com sucesso.']);
});

test('a logo changes the nonce and says so; a cancelled choice shows nothing', async () => {
  const chosen = { path: '' };
  const m = await manager({ ConfigureAppLogo: () => chosen.path });
  await onDetails(m);
  const nonce = m.s.logoNonce;
  await m.act('configure-app-logo');
  assert.deepEqual([m.s.logoNonce, m.s.toast], [nonce, '']);
  chosen.path = '/dados/apps/loja/logo.png';
  await m.act('configure-app-logo');
  assert.notEqual(m.s.logoNonce, nonce);
  assert.equal(m.s.toast, 'Logo atualizada. Arquivos logo.png e logo.ico salvos na pasta do app.');
  m.s.view = 'list';
  m.shell.render();
  assert.ok(m.html().includes(`/apps/loja/logo.png?v=${m.s.logoNonce}`));
});

test('the general backup shows its running state and gives the dialog back on failure', async () => {
  let pending = deferred();
  const m = await manager({ RunGeneralBackup: () => pending.promise });
  await m.act('general-create-backup');
  assert.match(m.html(), /data-action="confirm-general-backup"[^>]*><svg[^]*?Criar backup geral/);
  const run = m.act('confirm-general-backup');
  assert.equal(m.s.modal.running, true);
  assert.match(m.html(), /data-action="confirm-general-backup" disabled>.*Criando\.\.\./);
  assert.match(m.html(), /data-action="close-modal" disabled>/);
  pending.reject(new Error('disco cheio'));
  await run;
  assert.deepEqual([m.s.modal.kind, m.s.modal.running, m.s.toast], ['general-backup-intro', false, 'disco cheio']);

  for (const [path, toast] of [
    ['/home/ana/Downloads/quorvel_backup_geral_20260101.zip', 'Backup geral criado: quorvel_backup_geral_20260101.zip'],
    ['', 'Backup geral criado com sucesso.'],
  ]) {
    await m.act('general-create-backup');
    pending = deferred();
    const again = m.act('confirm-general-backup');
    pending.resolve(path);
    await again;
    assert.deepEqual([m.s.modal, m.s.toast], [null, toast]);
  }
});

test('the general restore: each mode reaches the back end, the app on screen stays or goes', async () => {
  let pending = null;
  const m = await manager({
    SelectGeneralBackupFile: () => '/tmp/geral.zip',
    RestoreGeneralBackup: () => pending.promise,
  });
  const cases = [
    // mode, apps afterwards, the view and app then shown, the toast, the form's name then
    ['replace', [{ id: 'outra', name: 'Outra' }], 'list', null, 'Backup restaurado: 1 adicionados.', null],
    ['add-missing', [{ id: 'loja', name: 'Loja' }], 'details', 'loja', 'Backup geral restaurado com sucesso.', 'Loja editada'],
    ['merge-overwrite', [{ id: 'loja', name: 'Loja Nova' }], 'details', 'loja', 'Backup geral restaurado com sucesso.', 'Loja Nova'],
  ];
  for (const [mode, after, view, shownID, toast, draftName] of cases) {
    m.world.apps = [{ id: 'loja', name: 'Loja' }];
    await onDetails(m);
    m.s.draft.name = 'Loja editada';
    await m.act('general-restore-backup');
    assert.deepEqual([m.s.modal.kind, m.s.modal.path, m.s.modal.mode], ['general-restore-options', '/tmp/geral.zip', 'replace']);
    assert.equal(m.choose(mode), true);
    assert.equal(m.choose('tudo'), false);
    pending = deferred();
    const run = m.act('confirm-general-restore');
    assert.match(m.html(), /Restaurando\.\.\./);
    assert.equal((m.html().match(/name="generalRestoreMode"[^>]*disabled/g) || []).length, 3);
    assert.equal(m.choose('replace'), false, 'no other mode while it runs');
    m.world.apps = after;
    pending.resolve({ mode, message: mode === 'replace' ? toast : '' });
    await run;
    assert.deepEqual(m.bridge.calls.findLast((c) => c[0] === 'RestoreGeneralBackup'), ['RestoreGeneralBackup', '/tmp/geral.zip', mode]);
    assert.deepEqual([m.s.modal, m.s.view, m.s.currentApp?.id ?? null, m.s.toast], [null, view, shownID, toast], mode);
    if (draftName) assert.equal(m.s.draft.name, draftName, mode);
  }
  assert.equal(m.s.currentApp.name, 'Loja Nova');

  await m.act('general-restore-backup');
  pending = deferred();
  const failing = m.act('confirm-general-restore');
  pending.reject(new Error('arquivo inválido'));
  await failing;
  assert.deepEqual([m.s.modal.kind, m.s.modal.running, m.s.toast], ['general-restore-options', false, 'arquivo inválido']);
});

test('a cancelled general restore choice opens nothing', async () => {
  const m = await manager({ SelectGeneralBackupFile: '' });
  await m.act('general-restore-backup');
  assert.equal(m.s.modal, null);
  assert.ok(!m.names().includes('RestoreGeneralBackup'));
});
