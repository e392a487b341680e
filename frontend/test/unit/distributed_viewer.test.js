import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createPage } from '../../src/page/page.js';
import { fakeBridge, fakePage } from './fake_page.js';

const BACKUPS = ['a.zip', 'b.zip', 'c.zip'].map((name) => ({ name, created_at: '2026-01-02 10:00', size_bytes: 2048 }));

// A distributed viewer over a backup folder the fake back end keeps.
function viewer({ failOn = '' } = {}) {
  const page = fakePage();
  let listed = [...BACKUPS];
  const bridge = fakeBridge({
    ListBackups: () => listed.map((b) => ({ ...b })),
    DeleteBackup: (id, name) => {
      if (name === failOn) throw new Error('arquivo em uso');
      listed = listed.filter((b) => b.name !== name);
      return null;
    },
  });
  // The fake answers a thrown function as a failed call.
  const call = bridge.call.bind(bridge);
  bridge.call = (...a) => { try { return call(...a); } catch (err) { return Promise.reject(err); } };
  const shell = createPage({ ...page.env, bridge });
  Object.assign(shell.state, { loading: false, boot: { launch_mode: 'distributed', launch_app_id: 'loja' }, view: 'distributed-viewer', appSkills: [] });
  const act = (name, dataset = {}) => shell.dispatch(shell.registry.actions[name], { dataset });
  const calls = (name) => bridge.calls.filter((c) => c[0] === name).map((c) => c.slice(1));
  return { shell, act, calls };
}

async function confirmed(v, running, question) {
  await new Promise((r) => setImmediate(r));
  assert.equal(v.shell.state.confirm?.text, question);
  v.shell.answerConfirm(true);
  await running;
}

test('deleting the selection asks once, deletes in list order and toasts once after all', async () => {
  const v = viewer();
  await v.act('distributed-restore-backup');
  v.shell.state.modal.selectedBackups = ['c.zip', 'a.zip'];
  await confirmed(v, v.act('distributed-delete-selected-backups'), 'Apagar 2 backup(s) selecionado(s)?');
  assert.deepEqual(v.calls('DeleteBackup'), [['loja', 'a.zip'], ['loja', 'c.zip']]);
  assert.equal(v.shell.state.toast, 'Backups apagados.');
  assert.deepEqual(v.shell.state.modal.backups.map((b) => b.name), ['b.zip']);
  assert.deepEqual(v.shell.state.modal.selectedBackups, []);
});

test('a deletion that fails halfway shows its error over a list without the backups already gone', async () => {
  const v = viewer({ failOn: 'b.zip' });
  await v.act('distributed-restore-backup');
  v.shell.state.modal.selectedBackups = ['a.zip', 'b.zip', 'c.zip'];
  await confirmed(v, v.act('distributed-delete-selected-backups'), 'Apagar 3 backup(s) selecionado(s)?');
  assert.deepEqual(v.calls('DeleteBackup'), [['loja', 'a.zip'], ['loja', 'b.zip']]);
  const m = v.shell.state.modal;
  assert.equal(v.shell.state.toast, 'arquivo em uso');
  assert.deepEqual(m.backups.map((b) => b.name), ['b.zip', 'c.zip']);
  assert.deepEqual(m.selectedBackups, ['b.zip', 'c.zip']);
});

test('the vendor site opens as a web address even when typed without its scheme', async () => {
  const { vendorSiteAddress } = await import('../../src/features/viewer/actions.js');
  const cases = [
    ['https://loja.example/', 'https://loja.example/'],
    [' HTTP://Loja.example ', 'HTTP://Loja.example'],
    ['www.loja.com.br', 'https://www.loja.com.br'],
    ['loja.example:8080/contato', 'https://loja.example:8080/contato'],
    ['javascript:alert(1)', 'javascript:alert(1)'],
    ['file:///etc/passwd', 'file:///etc/passwd'],
    ['', ''],
  ];
  for (const [site, want] of cases) assert.equal(vendorSiteAddress(site), want, site);
});
