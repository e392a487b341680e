import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createPage, detailPartsForTab } from '../../src/page/page.js';
import { fakeBridge, fakePage } from './fake_page.js';

const catalog = [
  { key: 'smtp_email', name: 'SMTP', enabled: false },
  { key: 'data_server', name: 'Dados', enabled: false },
];

function bootAnswers(boot, extra = {}) {
  return {
    Bootstrap: { server_url: 'http://127.0.0.1:49219', ...boot },
    GetRecentAIProvider: null,
    ListSkills: (id) => (id ? [{ ...catalog[0], enabled: true }, catalog[1]] : catalog),
    CheckProductUpdate: { checked: false },
    ListApps: [{ id: 'a1', name: 'A1' }],
    InternalBrowserFrontendReady: null,
    ...extra,
  };
}

function startWith(answers, bound) {
  const page = fakePage();
  const bridge = fakeBridge(answers, bound);
  const shell = createPage({ ...page.env, bridge });
  return { page, bridge, shell, run: shell.start() };
}

test('the remote-app window only reports itself ready', async () => {
  const { bridge, shell, run, page } = startWith(bootAnswers({ launch_mode: 'remote-app', launch_url: 'https://r.example/app/' }));
  await run;
  const names = bridge.calls.map((c) => c[0]);
  assert.deepEqual(names, ['Bootstrap', 'InternalBrowserFrontendReady']);
  assert.deepEqual(bridge.calls[1], ['InternalBrowserFrontendReady', '{"url":"https://r.example/app/"}']);
  assert.deepEqual(bridge.emitted, [['internal-browser:frontend-ready', '{"url":"https://r.example/app/"}']]);
  assert.equal(shell.state.view, 'internal-browser');
  assert.match(page.container.innerHTML, /Preparando a abertura de https:\/\/r\.example\/app\/\./);
  assert.deepEqual(Object.keys(bridge.handlers).sort(), ['internal-browser:artifact', 'internal-browser:notice', 'quorvel:app-restored', 'quorvel:global-hotkey']);
});

test('the internal-browser window skips the ready call when it is not bound and survives its failure', async () => {
  const answers = bootAnswers({ launch_mode: 'internal-browser', launch_url: '' });
  let s = startWith(answers, ['Bootstrap']);
  await s.run;
  assert.deepEqual(s.bridge.calls.map((c) => c[0]), ['Bootstrap']);
  assert.deepEqual(s.bridge.emitted, [['internal-browser:frontend-ready', '{"url":""}']]);
  s = startWith({ ...answers, InternalBrowserFrontendReady: new Error('x') });
  await s.run;
  assert.equal(s.shell.state.fatalError, '');
  assert.equal(s.bridge.emitted.length, 1);
});

test('the AI window leaves for its address, or shows the error screen', async () => {
  let s = startWith(bootAnswers({ launch_mode: 'ai', launch_url: 'https://ia.example/chat' }));
  await s.run;
  assert.equal(s.page.win.location.replaced, 'https://ia.example/chat');
  s = startWith(bootAnswers({ launch_mode: 'ai', launch_url: '' }));
  await s.run;
  assert.equal(s.shell.state.fatalError, 'Não foi possível abrir a IA interna.');
  assert.match(s.page.container.innerHTML, /Não foi possível abrir a IA interna\./);
  s = startWith(bootAnswers({ launch_mode: 'ai', launch_url: '', launch_error: 'sem provedor' }));
  await s.run;
  assert.equal(s.shell.state.fatalError, 'sem provedor');
  s = startWith(bootAnswers({ launch_mode: 'ai', launch_url: 'javascript:alert(1)' }));
  await s.run;
  assert.equal(s.page.win.location.replaced, null);
});

test('a start-up error stops the sequence at its screen', async () => {
  const { bridge, page, run } = startWith(bootAnswers({ startup_error: 'banco <corrompido>' }));
  await run;
  assert.deepEqual(bridge.calls.map((c) => c[0]), ['Bootstrap']);
  assert.match(page.container.innerHTML, /banco &lt;corrompido&gt;/);
  assert.match(page.container.innerHTML, /data-action="open-database-repair"/);
});

test('the manager lists apps; a required update opens its locked notice', async () => {
  const { shell, run, page } = startWith(bootAnswers({ launch_mode: 'manage' }, {
    CheckProductUpdate: { checked: true, available: true, required: true, minimum_version: '2.0' },
  }));
  await run;
  assert.equal(shell.state.view, 'list');
  assert.deepEqual(shell.state.apps, [{ id: 'a1', name: 'A1' }]);
  assert.equal(shell.state.modal.kind, 'product-update-required');
  assert.match(page.container.innerHTML, /modal-backdrop modal-backdrop-locked/);
  assert.doesNotMatch(page.container.innerHTML, /toolbar-update-pill/);
  // the skill catalogue and its working copy are separate records
  assert.notEqual(shell.state.appSkills[0], shell.state.skillCatalog[0]);
});

test('the app viewer loads the skills of its app', async () => {
  const { shell, bridge, run } = startWith(bootAnswers({ launch_mode: 'app', launch_app_id: ' loja ', launch_url: 'http://127.0.0.1:49219/apps/loja/' }));
  await run;
  assert.equal(shell.state.view, 'app-viewer');
  assert.deepEqual(bridge.calls.at(-1), ['ListSkills', 'loja']);
  assert.equal(shell.state.appSkills[0].enabled, true);
});

test('a failing start call shows its message on the error screen', async () => {
  const { shell, run } = startWith(bootAnswers({}, { ListSkills: new Error('catálogo indisponível') }));
  await run;
  assert.equal(shell.state.fatalError, 'catálogo indisponível');
});

test('detail loads: each part takes its latest load for the current app', async () => {
  const page = fakePage();
  const gates = [];
  const bridge = fakeBridge({
    ListRequirements: [],
    ListVersions: () => new Promise((resolve) => { const n = gates.length + 1; gates.push(() => resolve([{ name: `v-${n}` }])); }),
    ListBackups: [{ name: 'b.zip' }],
    GetGeneralGuidelines: 'g',
    GetRecentAIProvider: null,
    ListSkills: null,
  });
  const shell = createPage({ ...page.env, bridge });
  shell.state.skillCatalog = catalog;
  shell.state.currentApp = { id: 'a1' };
  // a tab opened while the whole details are coming: the tab's newer versions stay,
  // and the whole load's other parts are not dropped
  const whole = shell.loadDetails();
  const tab = shell.loadTab('versoes');
  gates[1]();
  assert.equal(await tab, true);
  gates[0]();
  assert.equal(await whole, true);
  assert.deepEqual(shell.state.versions, [{ name: 'v-2' }]);
  assert.deepEqual(shell.state.backups, [{ name: 'b.zip' }]);
  assert.equal(shell.state.generalGuidelines, 'g');
  assert.deepEqual(shell.state.appSkills, catalog);
  // a part no later load asked for is applied, one a later load answered is not
  const first = shell.loadTab('versoes');
  const second = shell.loadTab('versoes');
  gates[3]();
  assert.equal(await second, true);
  gates[2]();
  assert.equal(await first, false);
  assert.deepEqual(shell.state.versions, [{ name: 'v-4' }]);
  // a skill list of none falls back to a copy of the catalogue
  assert.equal(await shell.loadTab('dados'), true);
  assert.deepEqual(shell.state.appSkills, catalog);
  assert.notEqual(shell.state.appSkills[0], catalog[0]);
  // another app opened meanwhile drops the result
  const pending = shell.loadTab('backup');
  shell.state.currentApp = { id: 'a2' };
  assert.equal(await pending, false);
  shell.state.currentApp = null;
  assert.equal(await shell.loadDetails(), false);
});

test('one failing call fails the whole load and replaces nothing', async () => {
  const page = fakePage();
  const bridge = fakeBridge({ ListRequirements: [{ id: 1 }], ListVersions: new Error('x'), ListBackups: [], GetGeneralGuidelines: 'g', GetRecentAIProvider: null, ListSkills: [] });
  const shell = createPage({ ...page.env, bridge });
  shell.state.currentApp = { id: 'a1' };
  await assert.rejects(shell.loadDetails(), { message: 'x' });
  assert.deepEqual(shell.state.requirements, []);
  assert.equal(shell.state.generalGuidelines, '');
});

test('tab sets of the detail load', () => {
  assert.deepEqual(detailPartsForTab('ia'), ['requirements', 'versions', 'guidelines', 'recentAI', 'skills']);
  assert.deepEqual(detailPartsForTab('versoes'), ['versions']);
  assert.deepEqual(detailPartsForTab('backup'), ['backups']);
  assert.deepEqual(detailPartsForTab('dados'), ['skills']);
  assert.deepEqual(detailPartsForTab('config'), ['skills']);
});

test('artifact events open the dialog only with content', () => {
  const page = fakePage();
  const shell = createPage({ ...page.env, bridge: fakeBridge({}) });
  shell.state.loading = false;
  shell.state.boot = { launch_mode: 'internal-browser' };
  shell.onArtifact('not json');
  shell.onArtifact(JSON.stringify({ kind: 'html', title: ' ', content: '   ' }));
  assert.equal(shell.state.modal, null);
  shell.onArtifact(JSON.stringify({ kind: 'html', title: '', content: '<p>oi</p>', saved_path: ' /tmp/a.html ' }));
  assert.deepEqual(shell.state.modal, { kind: 'internal-browser-artifact', title: 'Conteúdo da página', source: '<p>oi</p>', savedPath: '/tmp/a.html', artifactKind: 'html' });
  assert.match(page.container.innerHTML, /&lt;p&gt;oi&lt;\/p&gt;/);
});

test('a finished task reloads the app it names, closes the dialog and says how it went', async () => {
  const page = fakePage();
  const bridge = fakeBridge({ ListRequirements: [], ListVersions: [], ListBackups: [{ name: 'novo.zip' }], GetGeneralGuidelines: '', GetRecentAIProvider: null, ListSkills: [] });
  const shell = createPage({ ...page.env, bridge });
  Object.assign(shell.state, { loading: false, boot: { launch_mode: 'manage' }, currentApp: { id: 'a1' }, modal: { kind: 'web-task' } });
  await shell.handleTaskMessage({ source: 'quorvel-task', task: 'backup', ok: true, appID: 'a1', backupName: 'novo.zip' });
  assert.equal(shell.state.modal, null);
  assert.deepEqual(shell.state.backups, [{ name: 'novo.zip' }]);
  assert.equal(shell.state.toast, 'Backup criado: novo.zip');
  const before = bridge.calls.length;
  await shell.handleTaskMessage({ source: 'quorvel-task', task: 'restore', ok: false, appID: 'outro', message: 'falhou' });
  assert.equal(bridge.calls.length, before);
  assert.equal(shell.state.toast, 'falhou');
  // the toast goes after its time
  const timer = page.timers.at(-1);
  assert.equal(timer.ms, 3200);
  timer.fn();
  assert.equal(shell.state.toast, '');
});

test('toast durations that are not positive numbers count as the default', () => {
  const page = fakePage();
  const shell = createPage({ ...page.env, bridge: fakeBridge({}) });
  shell.state.loading = false;
  shell.state.boot = { launch_mode: 'internal-browser' };
  for (const [duration, ms] of [[undefined, 3200], [-5, 3200], [Number.NaN, 3200], [Infinity, 3200], [900, 900]]) {
    shell.showToast('x', duration);
    assert.equal(page.timers.at(-1).ms, ms);
  }
});

test('features are registered once each: a name given twice is refused', () => {
  const page = fakePage();
  const a = { actions: { 'abrir': () => {} } };
  const b = { actions: { 'abrir': () => {} } };
  assert.throws(() => createPage({ ...page.env, features: [a, b], bridge: fakeBridge({}) }), /action "abrir" given twice/);
  assert.throws(() => createPage({ ...page.env, features: [{ shells: { loading: () => '' } }], bridge: fakeBridge({}) }), /shell "loading" given twice/);
});

test('a handler only changes the state: the page is drawn when it returns and when it ends', async () => {
  const page = fakePage();
  const paints = [];
  let release;
  const slow = async (p) => {
    p.state.view = 'skills';
    await new Promise((r) => { release = r; });
    p.state.view = 'list';
  };
  const shell = createPage({ ...page.env, paint: (c, html) => paints.push(html), bridge: fakeBridge({}) });
  Object.assign(shell.state, { loading: false, boot: { launch_mode: 'manage' } });
  const done = shell.dispatch(slow);
  assert.equal(paints.length, 1);
  assert.match(paints[0], /data-key="screen-skills"/);
  release();
  await done;
  assert.equal(paints.length, 2);
  assert.match(paints[1], /data-key="screen-list"/);
  // a failure becomes a toast and the page is drawn with it
  await shell.dispatch(async () => { throw new Error('falhou <aqui>'); });
  assert.equal(shell.state.toast, 'falhou <aqui>');
  assert.match(paints.at(-1), /falhou &lt;aqui&gt;/);
});

test('the page asks in its own dialog: the answer resolves the question, a newer question says no to the older', async () => {
  const page = fakePage();
  const shell = createPage({ ...page.env, bridge: fakeBridge({}) });
  Object.assign(shell.state, { loading: false, boot: { launch_mode: 'manage' } });
  const first = shell.confirm({ title: 'Excluir app', text: 'Excluir <isto>?', confirmLabel: 'Excluir', danger: true });
  assert.match(page.container.innerHTML, /dialog-layer-confirm/);
  assert.match(page.container.innerHTML, /Excluir &lt;isto&gt;\?/);
  const second = shell.confirm({ text: 'De novo?' });
  assert.equal(await first, false);
  await shell.dispatch(shell.registry.actions['confirm-accept']);
  assert.equal(await second, true);
  assert.equal(shell.state.confirm, null);
  assert.doesNotMatch(page.container.innerHTML, /dialog-layer-confirm/);
  // the toast's own button takes it away
  shell.showToast('aviso');
  await shell.dispatch(shell.registry.actions['dismiss-toast']);
  assert.equal(shell.state.toast, '');
  assert.doesNotMatch(page.container.innerHTML, /class="toast"/);
});

test('a back end that answers the start in one call is asked only that, and what it left out is asked after', async () => {
  const key = (...call) => JSON.stringify(call);
  const given = {
    [key('Bootstrap')]: { server_url: 'http://127.0.0.1:49219', launch_mode: 'manage' },
    [key('ListSkills', '')]: catalog,
    [key('CheckProductUpdate')]: { checked: false },
    [key('ListApps')]: [{ id: 'a1', name: 'A1' }, { id: 'a2', name: 'A2' }],
  };
  let s = startWith({ ...bootAnswers({}), StartState: given });
  await s.run;
  assert.deepEqual(s.bridge.calls.map((c) => c[0]), ['StartState', 'GetRecentAIProvider']);
  assert.deepEqual(s.shell.state.apps.map((a) => a.id), ['a1', 'a2']);
  assert.equal(s.shell.state.skillCatalog.length, 2);
  assert.equal(s.shell.state.loading, false);
  // a viewer's skills of its own app come with the rest
  const viewer = {
    [key('Bootstrap')]: { server_url: 'http://127.0.0.1:49219', launch_mode: 'app', launch_app_id: 'a1' },
    [key('GetRecentAIProvider')]: null,
    [key('ListSkills', '')]: catalog,
    [key('CheckProductUpdate')]: { checked: false },
    [key('ListSkills', 'a1')]: [{ ...catalog[0], enabled: true }],
  };
  s = startWith({ ...bootAnswers({}), StartState: viewer });
  await s.run;
  assert.deepEqual(s.bridge.calls.map((c) => c[0]), ['StartState']);
  assert.equal(s.shell.state.view, 'app-viewer');
  assert.deepEqual(s.shell.state.appSkills.map((k) => k.enabled), [true]);
  // its failure is the start's
  s = startWith({ ...bootAnswers({}), StartState: new Error('catálogo indisponível') });
  await s.run;
  assert.equal(s.shell.state.fatalError, 'catálogo indisponível');
});

test('a restore reloads the page of every window of its app, and only theirs', async () => {
  const { bridge, shell, run, page } = startWith(bootAnswers({ launch_mode: 'app', launch_app_id: 'notas' }));
  await run;
  let reloaded = 0;
  const frame = { contentWindow: { location: { reload() { reloaded += 1; } } }, src: 'x' };
  page.container.querySelector = (css) => (css === '.viewer-frame' ? frame : null);
  const [restored] = bridge.handlers['quorvel:app-restored'];
  for (const [id, want] of [['outro', 0], ['notas', 1], ['*', 2], ['', 2]]) {
    restored(id);
    assert.equal(reloaded, want, id);
  }
  // The window whose task page restored the app tells every window of it.
  const before = bridge.calls.length;
  await shell.handleTaskMessage({ source: 'quorvel-task', task: 'restore', ok: true, appID: 'notas', backupName: 'b.zip' });
  assert.deepEqual(bridge.calls.slice(before), []);  // not bound: nothing to call
  const bound = startWith(bootAnswers({ launch_mode: 'manage' }, { ReloadAppWindows: null }));
  await bound.run;
  for (const message of [{ task: 'restore', ok: false, appID: 'notas' }, { task: 'backup', ok: true, appID: 'notas' }, { task: 'restore', ok: true, appID: 'notas' }])
    await bound.shell.handleTaskMessage({ source: 'quorvel-task', ...message });
  assert.deepEqual(bound.bridge.calls.filter((c) => c[0] === 'ReloadAppWindows'), [['ReloadAppWindows', 'notas']]);
});

test('a fired hotkey reaches the app frame only, addressed to the local server', async () => {
  const { bridge, run, page } = startWith(bootAnswers({ launch_mode: 'distributed', launch_app_id: 'demo' }));
  await run;
  const posted = [];
  const frame = { contentWindow: { postMessage: (message, target) => posted.push([message, target]) } };
  const [fired] = bridge.handlers['quorvel:global-hotkey'];
  page.container.querySelector = () => null;
  fired({ id: 'b' });
  assert.deepEqual(posted, []);
  page.container.querySelector = (css) => (css === '.viewer-frame' ? frame : null);
  const record = { id: 'b', accelerator: 'Ctrl+Alt+B', function_name: 'f', target: 'f', window_action: 'none', payload: null };
  fired(record);
  fired();
  assert.deepEqual(posted, [
    [{ source: 'quorvel', type: 'global-hotkey', ...record }, 'http://127.0.0.1:49219'],
    [{ source: 'quorvel', type: 'global-hotkey' }, 'http://127.0.0.1:49219'],
  ]);
});
