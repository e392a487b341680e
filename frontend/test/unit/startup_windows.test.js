import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createPage } from '../../src/page/page.js';
import { startupWindowsDialog } from '../../src/features/viewer/dialogs.js';
import { fakeBridge, fakePage } from './fake_page.js';

const buttonOf = (html, action) => new RegExp(`<button[^>]*data-action="${action}"[^>]*>`).exec(html)?.[0] ?? '';
const disabled = (html, action) => / disabled/.test(buttonOf(html, action));
const RECORD = { available: true, value_name: 'Quorvel - Loja', command: '"/opt/loja"', enabled: true, current_value: '"/opt/loja"', matches_current_executable: true };

test('the dialog shows the three states and enables only the change that applies', () => {
  const cases = [
    [{ pending: true, status: {} }, 'inactive', 'Verificando', 'Consultando a entrada de início automático...', { refresh: true, disable: true, enable: true }],
    [{ pending: false, status: RECORD }, 'active', 'Ativo', 'O app está configurado para iniciar com o sistema.', { refresh: false, disable: false, enable: true }],
    [{ pending: false, status: { ...RECORD, enabled: false } }, 'inactive', 'Inativo', 'O app não está configurado para iniciar com o sistema.', { refresh: false, disable: true, enable: false }],
  ];
  for (const [m, tone, heading, text, off] of cases) {
    const html = startupWindowsDialog({ kind: 'startup-windows', error: '', ...m });
    assert.match(html, /<h2 class="modal-title">Iniciar com o sistema<\/h2>/);
    assert.match(html, /Esta opção só funciona no executável distribuído do app\. Ao executar o app diretamente pelo Quorvel, ela não aparece no menu e a API retorna essa limitação de forma explícita\./);
    assert.ok(html.includes(`startup-status ${tone}"><strong>${heading}</strong><span>${text}</span>`), heading);
    assert.equal(disabled(html, 'refresh-startup-windows'), off.refresh, heading);
    assert.equal(disabled(html, 'disable-startup-windows'), off.disable, heading);
    assert.equal(disabled(html, 'enable-startup-windows'), off.enable, heading);
    assert.match(html, /data-action="close-modal"[^>]*>[\s\S]*Fechar/);
  }
});

test('the fields show only what the record holds, escaped, and the error sits below the card', () => {
  const bare = startupWindowsDialog({ status: {}, pending: false, error: '' });
  assert.doesNotMatch(bare, /Nome da entrada|Valor atual|alert-danger/);
  const html = startupWindowsDialog({ status: { value_name: 'Quorvel - <b>', current_value: '' }, pending: false, error: 'sem <acesso>' });
  assert.match(html, /alert-danger[\s\S]*sem &lt;acesso&gt;/);
  assert.match(html, /Nome da entrada[\s\S]*value="Quorvel - &lt;b&gt;"/);
  assert.match(html, /Valor atual[\s\S]*value=""/);
  assert.ok(html.indexOf('startup-status') < html.indexOf('alert-danger'));
});

// A local server that answers each job with the next of `outcomes`.
function distributedViewer(outcomes) {
  const page = fakePage();
  const posted = [];
  const fetchImpl = async (url, init = {}) => {
    if (init.method === 'POST') {
      posted.push(JSON.parse(init.body));
      return { ok: true, json: async () => ({ poll_url: `${url}/poll` }) };
    }
    return { ok: true, json: async () => outcomes.shift() };
  };
  const shell = createPage({ ...page.env, bridge: fakeBridge({}), fetchImpl });
  Object.assign(shell.state, {
    loading: false, view: 'distributed-viewer', appSkills: [{ key: 'startup_windows', enabled: true }],
    boot: { launch_mode: 'distributed', launch_app_id: 'loja', server_url: 'http://127.0.0.1:50001' },
  });
  const act = (name) => shell.dispatch(shell.registry.actions[name], { dataset: {} });
  return { shell, act, posted };
}

test('opening asks the status; a change shows its notice; a failure keeps its record and its text', async () => {
  const { shell, act, posted } = distributedViewer([
    { status: 'success', message: 'Status consultado.', result: { ...RECORD, enabled: false } },
    { status: 'success', message: 'Inicialização com o sistema ativada.', result: RECORD },
    { status: 'error', message: 'permissão negada', result: { ...RECORD, current_value: undefined } },
    { status: 'error', message: 'sem executável', result: null },
  ]);
  await act('open-startup-windows');
  assert.deepEqual(posted, [{ action: 'get_status' }]);
  assert.equal(shell.state.modal.status.enabled, false);
  assert.equal(shell.state.modal.pending, false);
  await act('enable-startup-windows');
  assert.deepEqual(posted.at(-1), { action: 'enable' });
  assert.equal(shell.state.modal.status.enabled, true);
  assert.equal(shell.state.toast, 'Inicialização com o sistema ativada.');
  await act('disable-startup-windows');
  assert.equal(shell.state.modal.error, 'permissão negada');
  assert.equal(shell.state.modal.status.value_name, 'Quorvel - Loja');
  await act('refresh-startup-windows');
  assert.equal(shell.state.modal.error, 'sem executável');
  assert.deepEqual(shell.state.modal.status, {});
});
