import { test } from 'node:test';
import assert from 'node:assert/strict';
import { catalogFields } from '../../src/fields.js';

// Just enough of the DOM for the field handlers.
globalThis.Element ??= class Element {};
const settle = () => new Promise((r) => setTimeout(r, 0));

function typingShell(state) {
  const pending = [];
  const fields = { appID: { value: '' }, remoteAppIdentifier: { value: '' } };
  const shell = {
    state,
    doc: { getElementById: (id) => fields[id] || null },
    call: (name, text) => new Promise((resolve) => pending.push({ name, text, resolve })),
    renderShell: () => {},
  };
  const type = (id, value) => catalogFields(shell, { type: 'input', target: Object.assign(new Element(), { id, value }) });
  return { shell, pending, fields, type };
}

test('a suggestion answered late never overwrites the one for the latest name', async () => {
  const { pending, fields, type, shell } = typingShell({ draft: { name: '', id: '' }, currentApp: null, modal: null });
  type('appName', 'Estoque da');
  type('appName', 'Estoque da Loja');
  assert.deepEqual(pending.map((p) => [p.name, p.text]), [['SuggestAppID', 'Estoque da'], ['SuggestAppID', 'Estoque da Loja']]);
  pending[1].resolve('estoque-da-loja');
  await settle();
  pending[0].resolve('estoque-da');
  await settle();
  assert.equal(fields.appID.value, 'estoque-da-loja');
  assert.equal(shell.state.draft.id, 'estoque-da-loja');
  assert.equal(shell.state.draft.name, 'Estoque da Loja');
});

test('the remote-app dialog keeps only the latest suggestion too', async () => {
  const modal = { kind: 'remote-app', name: '', appID: '' };
  const { pending, fields, type } = typingShell({ draft: {}, currentApp: null, modal });
  type('remoteAppName', 'Painel');
  type('remoteAppName', 'Painel Remoto');
  pending[1].resolve('painel-remoto');
  pending[0].resolve('painel');
  await settle();
  assert.equal(modal.appID, 'painel-remoto');
  assert.equal(fields.remoteAppIdentifier.value, 'painel-remoto');
});
