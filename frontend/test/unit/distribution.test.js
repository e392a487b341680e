import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createPage } from '../../src/page/page.js';
import { renderDetails } from '../../src/features/catalog/view.js';
import { proposedOptions, sentOptions } from '../../src/features/distribution/state.js';
import { fakeBridge, fakePage } from './fake_page.js';

const APP = { id: 'loja', name: 'Loja', description: '', is_remote: false };
const RESULT = {
  folder_path: '/s/loja', exe_path: '/s/loja/loja', readme_path: '/s/loja/leia-me.txt', zip_path: '/s/loja.zip',
  installer_path: '', icon_applied: false, message: 'Distribuição gerada com sucesso.',
};
const FRESH = { vendor_name: '', vendor_site_url: '', support_channel: '', white_label: false, generate_zip: false, generate_installer: false };

function manager(answers = {}, boot = {}) {
  const page = fakePage();
  const bridge = fakeBridge({ GenerateDistributionWithOptions: RESULT, OpenAppLocation: null, ...answers });
  const shell = createPage({ ...page.env, bridge });
  Object.assign(shell.state, {
    loading: false, boot: { launch_mode: 'manage', distribution_defaults: { ...FRESH }, ...boot }, view: 'details', tab: 'config', currentApp: APP,
  });
  const act = (name, dataset = {}) => shell.dispatch(shell.registry.actions[name], { dataset });
  const calls = (name) => bridge.calls.filter((c) => c[0] === name).map((c) => c.slice(1));
  return { page, bridge, shell, act, calls };
}

test('the proposed options: the defaults over fresh values, stand-alone vendor defaults only for keys the defaults lack', () => {
  const cases = [
    [{}, FRESH],
    [{ distribution_defaults: null, distribution_default_vendor_name: 'Loja', distribution_default_support: 'chat' },
      { ...FRESH, vendor_name: 'Loja', support_channel: 'chat' }],
    // An empty text the defaults carry wins over the stand-alone default.
    [{ distribution_defaults: { vendor_name: '', white_label: true }, distribution_default_vendor_name: 'Loja', distribution_default_vendor_site_url: 'https://l' },
      { ...FRESH, white_label: true, vendor_site_url: 'https://l' }],
    // Values of the wrong type are left out, never sent on as they came.
    [{ distribution_defaults: { vendor_name: 7, generate_zip: 'yes', generate_installer: true, extra: 1 } },
      { ...FRESH, generate_installer: true }],
  ];
  for (const [boot, want] of cases) assert.deepEqual(proposedOptions(boot), want, JSON.stringify(boot));
  assert.deepEqual(Object.keys(sentOptions({ extra: 1, generate_zip: true, vendor_name: 'A' })), Object.keys(FRESH));
});

test('the settings tab offers the view, which opens with the proposed options and no result', async () => {
  const m = manager({}, { distribution_defaults: { vendor_name: 'Loja Ltda', generate_zip: true } });
  const html = renderDetails(m.shell.state, m.shell.registry);
  assert.match(html, /<h3>Distribuir App<\/h3><p>Gere uma pasta de distribuição com executável próprio, leia-me e app embutido para abrir direto no computador do cliente\.<\/p>/);
  assert.match(html, /data-action="open-distribution-view"/);
  m.shell.state.distributionResult = RESULT;
  await m.act('open-distribution-view');
  const s = m.shell.state;
  assert.equal(s.view, 'distribution');
  assert.equal(s.distributionResult, null);
  assert.deepEqual(s.distributionOptions, { ...FRESH, vendor_name: 'Loja Ltda', generate_zip: true });
  assert.match(m.page.container.innerHTML, /<dt>Fornecedor<\/dt><dd>Loja Ltda<\/dd>/);
  assert.match(m.page.container.innerHTML, /id="distributionZip" checked/);
});

test('a build: the busy dialog while it runs, the six options sent, the result lines, the defaults for the next opening', async () => {
  let finish;
  const m = manager({ GenerateDistributionWithOptions: () => new Promise((resolve) => { finish = resolve; }) });
  await m.act('open-distribution-view');
  Object.assign(m.shell.state.distributionOptions, { vendor_name: ' Loja ', white_label: true, generate_zip: true });
  const running = m.act('generate-distribution');
  const busy = m.page.container.innerHTML;
  assert.match(busy, /Gerando distribuição\.\.\./);
  assert.match(busy, /Isso pode levar alguns minutos\. Por favor, aguarde\./);
  // Nothing in it closes it.
  assert.match(busy, /<div class="modal-backdrop modal-backdrop-locked"><section class="modal modal-compact dist-busy"/);
  assert.doesNotMatch(busy.slice(busy.indexOf('dist-busy')), /data-action="close-modal"|modal-close/);
  // A second start while it runs asks nothing more.
  await m.act('generate-distribution');
  assert.equal(m.calls('GenerateDistributionWithOptions').length, 1);
  const [[id, sent]] = m.calls('GenerateDistributionWithOptions');
  assert.equal(id, 'loja');
  assert.deepEqual(Object.entries(sent), Object.entries({ ...FRESH, vendor_name: ' Loja ', white_label: true, generate_zip: true }));
  finish(RESULT);
  await running;
  const s = m.shell.state;
  assert.equal(s.generatingDistribution, false);
  assert.equal(s.toast, 'Distribuição gerada.');
  const html = m.page.container.innerHTML;
  assert.doesNotMatch(html, /Gerando distribuição/);
  const lines = [...html.matchAll(/<p(?: class="dist-result-line")?>(?:<strong>)?([^<]*)/g)].map((x) => x[1]).filter((l) => /^(Distribuição|Executável|Leia-me|ZIP|Instalador|Ícone)/.test(l));
  assert.deepEqual(lines, ['Distribuição gerada com sucesso.', 'Executável: /s/loja/loja', 'Leia-me: /s/loja/leia-me.txt', 'ZIP: /s/loja.zip', 'Ícone do app: não aplicado']);
  assert.equal(s.boot.distribution_default_vendor_name, ' Loja ');
  s.view = 'details';
  await m.act('open-distribution-view');
  assert.deepEqual(s.distributionOptions, { ...FRESH, vendor_name: ' Loja ', white_label: true, generate_zip: true });
});

test('a failed build (the folder dialog cancelled) toasts the error, keeps the last result and the stored defaults', async () => {
  const m = manager({ GenerateDistributionWithOptions: new Error('nenhuma pasta selecionada') });
  await m.act('open-distribution-view');
  m.shell.state.distributionResult = { ...RESULT, installer_path: '/s/setup_loja.deb', icon_applied: true, message: '' };
  m.shell.state.distributionOptions.vendor_name = 'Outra';
  await m.act('generate-distribution');
  const s = m.shell.state;
  assert.equal(s.toast, 'nenhuma pasta selecionada');
  assert.equal(s.generatingDistribution, false);
  assert.equal(s.boot.distribution_defaults.vendor_name, '');
  const html = m.page.container.innerHTML;
  assert.doesNotMatch(html, /Gerando distribuição/);
  for (const line of ['<strong>Distribuição gerada.</strong>', 'Instalador: /s/setup_loja.deb', 'Ícone do app: aplicado']) assert.ok(html.includes(line), line);
});

test('vendor texts with markup stay text; the setup card says what the setup program is here', async () => {
  const hostile = '<img src=x onerror=alert(1)>';
  const m = manager({}, { distribution_defaults: { vendor_name: hostile, support_channel: `"><script>x</script>` } });
  await m.act('open-distribution-view');
  const html = m.page.container.innerHTML;
  assert.ok(!html.includes('<img src=x') && !html.includes('<script>'));
  assert.ok(html.includes('<dd>&lt;img src=x onerror=alert(1)&gt;</dd>'));
  assert.ok(html.includes('value="&quot;&gt;&lt;script&gt;x&lt;/script&gt;"'));
  assert.ok(html.includes('pacote Debian') && !/setup\.exe|Smart App Control/.test(html));
  await m.act('show-white-label-info');
  assert.deepEqual([m.shell.state.modal.kind, m.shell.state.modal.title], ['info', 'Distribuição White Label']);
  await m.act('open-distribution-app-location');
  assert.deepEqual(m.calls('OpenAppLocation'), [['loja']]);
  await m.act('close-distribution-view');
  assert.equal(m.shell.state.view, 'details');
});
