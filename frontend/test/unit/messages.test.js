import { test } from 'node:test';
import assert from 'node:assert/strict';
import { hotkeyMessage, isTaskMessage, originOf, safeFrameURL, taskMessageToast } from '../../src/lib/origin.js';

const server = 'http://127.0.0.1:49219';
const frame = { name: 'task frame window' };

test('task messages are taken only from the server origin and the opened frame', () => {
  const good = { origin: server, source: frame, data: { source: 'quorvel-task', task: 'backup', ok: true } };
  assert.equal(isTaskMessage(good, server, frame), true);
  assert.equal(isTaskMessage(good, `${server}/`, frame), true);
  const cases = [
    { ...good, origin: 'http://127.0.0.1:49220' },
    { ...good, origin: 'http://localhost:49219' },
    { ...good, origin: 'quorvel://app' },
    { ...good, source: { other: true } },
    { ...good, data: { source: 'quorvel', task: 'backup' } },
    { ...good, data: 'quorvel-task' },
    { ...good, data: null },
  ];
  for (const ev of cases) assert.equal(isTaskMessage(ev, server, frame), false, JSON.stringify(ev.origin));
  assert.equal(isTaskMessage(good, '', frame), false);
  assert.equal(isTaskMessage(good, server, null), false);
});

test('origin of the server address', () => {
  assert.equal(originOf('http://127.0.0.1:49219/apps/x/'), 'http://127.0.0.1:49219');
  assert.equal(originOf('javascript:alert(1)'), '');
  assert.equal(originOf('nonsense'), '');
});

test('toast texts of finished tasks', () => {
  const cases = [
    [{ task: 'backup', ok: true, backupName: 'b1.zip' }, 'Backup criado: b1.zip'],
    [{ task: 'backup', ok: true }, 'Backup criado com sucesso.'],
    [{ task: 'backup-general', ok: true, backupName: 'g.zip' }, 'Backup geral criado: g.zip'],
    [{ task: 'backup-general', ok: true }, 'Backup geral criado com sucesso.'],
    [{ task: 'restore', ok: true }, 'Backup restaurado com sucesso.'],
    [{ task: 'restore-general', ok: true }, 'Backup geral restaurado com sucesso.'],
    [{ task: 'backup', ok: false, message: 'disco cheio' }, 'disco cheio'],
    [{ task: 'other', ok: true }, 'Falha ao concluir a operação.'],
    [{ task: 'restore', ok: false }, 'Falha ao concluir a operação.'],
  ];
  for (const [data, text] of cases) assert.equal(taskMessageToast(data), text);
});

test('hotkey message carries the event record with the quorvel marker', () => {
  const m = hotkeyMessage({ id: 'h1', accelerator: 'Ctrl+K', function_name: 'f', target: 'f', window_action: 'restore', payload: { a: 1 } });
  assert.deepEqual(m, { source: 'quorvel', type: 'global-hotkey', id: 'h1', accelerator: 'Ctrl+K', function_name: 'f', target: 'f', window_action: 'restore', payload: { a: 1 } });
  for (const none of [undefined, null, 'texto']) assert.deepEqual(hotkeyMessage(none), { source: 'quorvel', type: 'global-hotkey' });
});

test('only web addresses become frame addresses', () => {
  assert.equal(safeFrameURL('http://127.0.0.1:49219/apps/a/'), 'http://127.0.0.1:49219/apps/a/');
  assert.equal(safeFrameURL('https://x.example/p?q=1'), 'https://x.example/p?q=1');
  for (const bad of ['javascript:alert(1)', 'data:text/html,<b>x</b>', '', 'quorvel://app/index.html', ' JAVASCRIPT:x']) {
    assert.equal(safeFrameURL(bad), 'about:blank', bad);
  }
});
