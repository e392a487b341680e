import { test } from 'node:test';
import assert from 'node:assert/strict';
import { catalogFields } from '../../src/features/catalog/fields.js';
import { renderDetails } from '../../src/features/catalog/view.js';
import { remoteAppDialog } from '../../src/features/catalog/dialogs.js';

// Just enough of the DOM for the field handlers.
globalThis.Element ??= class Element {};
const settle = () => new Promise((r) => setTimeout(r, 0));

function typingPage(state) {
  const pending = [];
  const page = {
    state,
    call: (name, text) => new Promise((resolve) => pending.push({ name, text, resolve })),
    dispatch: (fn) => fn(page),
  };
  const type = (id, value) => catalogFields(page, { type: 'input', target: Object.assign(new Element(), { id, value }) });
  return { page, pending, type };
}

test('a suggestion answered late never overwrites the one for the latest name', async () => {
  const { pending, type, page } = typingPage({ draft: { name: '', id: '' }, currentApp: null, modal: null, appSkills: [], skillCatalog: [], tab: 'dados' });
  type('appName', 'Estoque da');
  type('appName', 'Estoque da Loja');
  assert.deepEqual(pending.map((p) => [p.name, p.text]), [['SuggestAppID', 'Estoque da'], ['SuggestAppID', 'Estoque da Loja']]);
  pending[1].resolve('estoque-da-loja');
  await settle();
  pending[0].resolve('estoque-da');
  await settle();
  assert.ok(renderDetails(page.state).includes('id="appID" class="input" type="text" autocomplete="off" spellcheck="false" value="estoque-da-loja"'));
  assert.equal(page.state.draft.id, 'estoque-da-loja');
  assert.equal(page.state.draft.name, 'Estoque da Loja');
});

test('the remote-app dialog keeps only the latest suggestion too', async () => {
  const modal = { kind: 'remote-app', name: '', appID: '' };
  const { pending, type } = typingPage({ draft: {}, currentApp: null, modal });
  type('remoteAppName', 'Painel');
  type('remoteAppName', 'Painel Remoto');
  pending[1].resolve('painel-remoto');
  pending[0].resolve('painel');
  await settle();
  assert.equal(modal.appID, 'painel-remoto');
  assert.ok(remoteAppDialog(modal).includes('id="remoteAppIdentifier" class="input" type="text" autocomplete="off" spellcheck="false" value="painel-remoto"'));
});
