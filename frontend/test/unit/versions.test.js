import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createPage } from '../../src/page/page.js';
import { formatSize } from '../../src/lib/size.js';
import { renderBackupTab, renderVersionsTab } from '../../src/features/versions/view.js';
import { versionFields } from '../../src/features/versions/fields.js';
import { fakeBridge, fakePage, features } from './fake_page.js';

globalThis.Element ??= class Element {};

const APP = { id: 'vendas', name: 'Vendas', description: '', is_remote: false };
const V1 = { name: '2026-03-05_14-07-09', created_at: '05/03/2026 14:07', path: '/v1', observation: 'antes do relatório', has_source: true };
const V2 = { name: '2026-03-04_10-00-00', created_at: '04/03/2026 10:00', path: '/v2', observation: '', has_source: true };

// The manager on one of the two tabs of one app, against a scripted back end; `extra`
// features stand in for services other branches bring.
function onTab(tab, answers = {}, state = {}, extra = []) {
  const page = fakePage();
  const bridge = fakeBridge({
    ListRequirements: [], ListVersions: [V1, V2], ListBackups: [], GetGeneralGuidelines: '', GetRecentAIProvider: null, ListSkills: [],
    ...answers,
  });
  const shell = createPage({ ...page.env, features: [...features, ...extra], bridge });
  Object.assign(shell.state, {
    loading: false, boot: { launch_mode: 'manage', server_url: 'http://127.0.0.1:49219' },
    view: 'details', tab, currentApp: APP, versions: [V1, V2], ...state,
  });
  const act = (name, dataset = {}) => shell.dispatch(shell.registry.actions[name], { dataset });
  const calls = (name) => bridge.calls.filter((c) => c[0] === name).map((c) => c.slice(1));
  const type = (id, value) => versionFields(shell, { type: 'input', target: Object.assign(new Element(), { id, value }) });
  return { page, bridge, shell, act, calls, type };
}

test('sizes of backups', () => {
  const cases = [
    [0, '0 KB'], [undefined, '0 KB'], [null, '0 KB'], [-3, '0 KB'], [512, '512 B'], [1023, '1023 B'],
    [1024, '1.0 KB'], [1536, '1.5 KB'], [3 * 1024 * 1024, '3.0 MB'], [1024 ** 3 * 2.25, '2.3 GB'],
    [1024 ** 4 * 5, '5120.0 GB'],
  ];
  for (const [bytes, text] of cases) assert.equal(formatSize(bytes), text, String(bytes));
});

test('version rows in the listed order, with the note or its absence, and their menu', () => {
  const html = renderVersionsTab({ versions: [V1, { ...V2, observation: '  ' }], menu: 'version-2026-03-04_10-00-00' });
  assert.deepEqual([...html.matchAll(/<strong class="row-name">([^<]*)</g)].map((m) => m[1]), [V1.name, V2.name]);
  assert.match(html, /antes do relatório/);
  assert.match(html, /<span class="row-note muted">Sem observação<\/span>/);
  assert.equal((html.match(/title="Ações da versão"/g) || []).length, 2);
  // only the open row's menu is open
  assert.equal((html.match(/class="cmenu open"/g) || []).length, 1);
  assert.match(html, /data-menu="version-2026-03-04_10-00-00" title="Ações da versão"[^>]*aria-expanded="true"/);
  for (const action of ['open-version-observation', 'view-version-source', 'delete-version']) {
    assert.match(html, new RegExp(`data-action="${action}" data-name="2026-03-04_10-00-00"`));
  }
  assert.match(html, /data-action="import-version-file"/);
  assert.match(renderVersionsTab({ versions: [] }), /Nenhuma versão salva/);
});

test('backup rows show the date and size; an empty list says so', () => {
  const html = renderBackupTab({ backups: [{ name: 'vendas_<1>.zip', created_at: '05/03/2026 14:07', size_bytes: 1536 }] });
  assert.match(html, /vendas_&lt;1&gt;\.zip/);
  assert.match(html, /05\/03\/2026 14:07 · 1\.5 KB/);
  assert.match(html, /data-action="restore-backup" data-name="vendas_&lt;1&gt;\.zip"/);
  assert.match(html, /data-action="delete-backup" data-name="vendas_&lt;1&gt;\.zip" title="Apagar backup"/);
  assert.match(renderBackupTab({ backups: [] }), /Nenhum backup encontrado/);
});

test('the paste dialog names the page the app serves from', async () => {
  const cases = [
    [[{ key: 'data_server', enabled: true }], 'index.php'],
    [[{ key: 'data_server', enabled: false }, { key: 'smtp_email', enabled: true }], 'index.html'],
    [[], 'index.html'],
  ];
  for (const [appSkills, file] of cases) {
    const { page, act, shell } = onTab('versoes', {}, { appSkills });
    await act('open-paste-version-source');
    assert.deepEqual(shell.state.modal, { kind: 'paste-version-source', source: '' });
    assert.match(page.container.innerHTML, new RegExp(`Cole o conteúdo completo do novo ${file.replace('.', '\\.')}\\. A versão atual será preservada antes da substituição\\.`));
    assert.match(page.container.innerHTML, new RegExp(`placeholder="Cole aqui o conteúdo do ${file.replace('.', '\\.')}"`));
  }
});

test('a pasted source is applied trimmed; blanks are refused and the dialog stays', async () => {
  const { act, calls, shell, type } = onTab('versoes', { GenerateOrUpdateApp: null });
  await act('open-paste-version-source');
  type('versionSourceInput', ' \n\t ');
  await act('save-pasted-version-source');
  assert.equal(shell.state.toast, 'Cole o código-fonte antes de aplicar a nova versão.');
  assert.deepEqual(calls('GenerateOrUpdateApp'), []);
  assert.equal(shell.state.modal.kind, 'paste-version-source');
  type('versionSourceInput', '\n  <h1>novo</h1>\n ');
  await act('save-pasted-version-source');
  assert.deepEqual(calls('GenerateOrUpdateApp'), [['vendas', '<h1>novo</h1>']]);
  assert.equal(shell.state.modal, null);
  assert.deepEqual(calls('ListBackups'), [['vendas']], 'the full detail load ran');
  assert.equal(shell.state.toast, 'Código-fonte aplicado na versão atual.');
});

test('a failing apply keeps the dialog with what was typed', async () => {
  const { act, shell, type } = onTab('versoes', { GenerateOrUpdateApp: new Error('disco cheio') });
  await act('open-paste-version-source');
  type('versionSourceInput', '<p>x</p>');
  await act('save-pasted-version-source');
  assert.equal(shell.state.toast, 'disco cheio');
  assert.deepEqual(shell.state.modal, { kind: 'paste-version-source', source: '<p>x</p>' });
});

test('the current source shows as "Versão atual" and "Salvar como" saves the current one', async () => {
  const { act, calls, shell, page } = onTab('versoes', {
    GetVersionSource: (id, name) => (name ? 'antiga' : '<h1>atual</h1>'),
    SaveVersionSourceAs: (id, name) => (name ? '' : '/home/u/index.html'),
  }, { menu: 'version-x' });
  await act('view-current-version-source');
  assert.deepEqual(shell.state.modal, { kind: 'view-version-source', name: 'Versão atual', versionName: '', source: '<h1>atual</h1>' });
  assert.equal(shell.state.menu, null);
  assert.match(page.container.innerHTML, /Versão: Versão atual/);
  assert.match(page.container.innerHTML, /readonly rows="20" spellcheck="false"[^>]*>\n&lt;h1&gt;atual&lt;\/h1&gt;<\/textarea>/);
  await act('save-version-source-file');
  assert.deepEqual(calls('SaveVersionSourceAs'), [['vendas', '']]);
  assert.equal(shell.state.toast, 'Código-fonte salvo em: /home/u/index.html');
  // a saved version, and a cancelled save dialog that shows nothing
  await act('view-version-source', { name: V1.name });
  assert.equal(shell.state.modal.source, 'antiga');
  assert.match(page.container.innerHTML, new RegExp(`Versão: ${V1.name}`));
  shell.showToast('');
  await act('save-version-source-file');
  assert.deepEqual(calls('SaveVersionSourceAs').at(-1), ['vendas', V1.name]);
  assert.equal(shell.state.toast, '');
  await act('copy-version-source');
  assert.deepEqual(calls('CopyText'), [['antiga']]);
  assert.equal(shell.state.toast, 'Código-fonte copiado.');
});

test('a note is saved for the trimmed name with the text as typed', async () => {
  const { act, calls, shell, type, page } = onTab('versoes', { SetVersionObservation: null }, { menu: `version-${V2.name}` });
  await act('open-version-observation', { name: V2.name });
  assert.equal(shell.state.menu, null);
  assert.deepEqual(shell.state.modal, { kind: 'edit-version-observation', name: V2.name, observation: '' });
  assert.match(page.container.innerHTML, /id="versionObservationInput"[^>]*rows="6" placeholder="Digite a observação da versão"/);
  await act('open-version-observation', { name: ` ${V1.name} ` });
  assert.equal(shell.state.modal.observation, '', 'a name that is not listed as such starts empty');
  await act('open-version-observation', { name: V1.name });
  assert.equal(shell.state.modal.observation, 'antes do relatório');
  shell.state.modal.name = ` ${V1.name} `;
  type('versionObservationInput', '  com espaços ');
  await act('save-version-observation');
  assert.deepEqual(calls('SetVersionObservation'), [['vendas', V1.name, '  com espaços ']]);
  assert.equal(shell.state.modal, null);
  assert.equal(shell.state.toast, 'Observação da versão salva.');
});

test('restoring and deleting ask first; a no changes nothing', async () => {
  const cases = [
    ['restore-version', 'RestoreVersion', 'Restaurar esta versão?', 'Versão restaurada com sucesso.'],
    ['delete-version', 'DeleteVersion', 'Apagar esta versão?', 'Versão apagada.'],
    ['delete-backup', 'DeleteBackup', 'Apagar este backup?', ''],
  ];
  for (const [action, op, question, toast] of cases) {
    const { act, calls, shell } = onTab('versoes', { [op]: null });
    let running = act(action, { name: 'v1' });
    assert.equal(shell.state.confirm.text, question);
    shell.answerConfirm(false);
    await running;
    assert.deepEqual(calls(op), [], action);
    running = act(action, { name: 'v1' });
    shell.answerConfirm(true);
    await running;
    assert.deepEqual(calls(op), [['vendas', 'v1']], action);
    assert.equal(calls('ListRequirements').length, 1, `${action}: the full detail load`);
    assert.equal(shell.state.toast, toast, action);
  }
});

test('a backup opens its task page; a restore asks first and opens its own', async () => {
  const { act, calls, shell, page } = onTab('backup', {
    RunIndexedDBBackup: 'http://127.0.0.1:49219/__quorvel__/backup/vendas',
    RestoreBackup: (id, name) => `http://127.0.0.1:49219/__quorvel__/restore/${id}?file=${name}`,
  });
  await act('create-backup');
  assert.deepEqual(shell.state.modal, {
    kind: 'web-task', task: 'backup', title: 'Criar backup', url: 'http://127.0.0.1:49219/__quorvel__/backup/vendas',
    description: 'O backup será criado dentro desta janela interna. Quando terminar, a lista será atualizada automaticamente.',
  });
  assert.match(page.container.innerHTML, /class="modal task-modal"/);
  assert.match(page.container.innerHTML, /<iframe class="task-frame" src="http:\/\/127\.0\.0\.1:49219\/__quorvel__\/backup\/vendas" title="Criar backup">/);
  shell.closeModal();
  let running = act('restore-backup', { name: 'b1.zip' });
  assert.equal(shell.state.confirm.text, 'Restaurar este backup?');
  shell.answerConfirm(false);
  await running;
  assert.deepEqual(calls('RestoreBackup'), []);
  assert.equal(shell.state.modal, null);
  running = act('restore-backup', { name: 'b1.zip' });
  shell.answerConfirm(true);
  await running;
  assert.equal(shell.state.modal.task, 'restore');
  assert.equal(shell.state.modal.title, 'Restaurar backup');
  assert.equal(shell.state.modal.url, 'http://127.0.0.1:49219/__quorvel__/restore/vendas?file=b1.zip');
});

test('a data-server app backs up without a task page', async () => {
  const { act, calls, shell } = onTab('backup', { RunIndexedDBBackup: 'http://x/', CreateDataServerBackup: { name: 'backup_1.sqlite' } },
    { appSkills: [{ key: 'data_server', enabled: true }] });
  await act('create-backup');
  assert.deepEqual(calls('CreateDataServerBackup'), [['vendas']]);
  assert.deepEqual(calls('RunIndexedDBBackup'), []);
  assert.equal(shell.state.modal, null);
  assert.equal(shell.state.toast, 'Backup criado: backup_1.sqlite');
});

test('a task dialog without a title or with an unsafe address', async () => {
  const { shell, page } = onTab('backup');
  shell.openTaskPage('backup', '', 'javascript:alert(1)', '');
  shell.render();
  assert.match(page.container.innerHTML, /aria-label="Tarefa interna"/);
  assert.match(page.container.innerHTML, /<iframe class="task-frame" src="about:blank" title="Tarefa interna">/);
});
