import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createPage } from '../../src/page/page.js';
import { fakeBridge, fakePage } from './fake_page.js';

const hostile = '<img src=x onerror="window.__x=1">';
const escapedHostile = '&lt;img src=x onerror=&quot;window.__x=1&quot;&gt;';
const HELP = 'Use o menu Sistema ou a habilidade internal_browser para abrir uma URL, executar JavaScript e extrair fonte, HTML renderizado e texto.';

// A browser window's page on its placeholder, with a scripted back end.
function placeholder(boot = {}, answers = {}) {
  const page = fakePage();
  const bridge = fakeBridge(answers);
  const shell = createPage({ ...page.env, bridge });
  Object.assign(shell.state, { loading: false, boot: { launch_mode: 'internal-browser', ...boot }, view: 'internal-browser' });
  shell.render();
  const act = (name) => shell.dispatch(shell.registry.actions[name], { dataset: {} });
  return { page, bridge, shell, act, html: () => page.container.innerHTML };
}

// The paragraph of the placeholder: the launch error, else the address being opened, else the help.
const paragraph = (html) => html.match(/<h1>Janela pronta para navegar sem sair do Quorvel\.<\/h1><p>(.*?)<\/p>/)?.[1];

test('the placeholder says what the window is about to do, as text', () => {
  const cases = [
    [{ launch_error: 'url invalida para o Navegador Interno', launch_url: 'https://a.example/' }, 'url invalida para o Navegador Interno'],
    [{ launch_url: ' https://a.example/x ' }, 'Preparando a abertura de https://a.example/x.'],
    [{ launch_url: '', launch_error: '  ' }, HELP],
    [{}, HELP],
    [{ launch_url: `https://a.example/${hostile}` }, `Preparando a abertura de https://a.example/${escapedHostile}.`],
    [{ launch_error: hostile }, escapedHostile],
  ];
  for (const mode of ['internal-browser', 'remote-app']) {
    for (const [boot, line] of cases) {
      const { html } = placeholder({ launch_mode: mode, ...boot });
      assert.equal(paragraph(html()), line, `${mode} ${JSON.stringify(boot)}`);
      assert.match(html(), /class="center-screen internal-browser-shell"/);
      assert.match(html(), /alt="Quorvel Navegador Interno"/);
      assert.match(html(), /<p class="eyebrow">Navegador Interno<\/p>/);
    }
  }
});

test('a notice shows its text, markup included, on the notice line for its time', () => {
  const p = placeholder();
  p.shell.onNotice('   ');
  p.shell.onNotice(null);
  assert.equal(p.shell.state.toast, '');
  p.shell.onNotice(`  Falha: ${hostile}  `);
  assert.equal(p.shell.state.toast, `Falha: ${hostile}`);
  assert.ok(p.html().includes(`<span class="toast-text">Falha: ${escapedHostile}</span>`));
  assert.ok(!p.html().includes('<img src=x'));
  assert.equal(p.page.timers.at(-1).ms, 3200);
  // the placeholder is still there under it
  assert.equal(paragraph(p.html()), HELP);
});

test('the artifact dialog shows the page content as text in a read-only area', () => {
  const p = placeholder();
  p.shell.onArtifact(JSON.stringify({ kind: 'text', title: hostile, content: `${hostile}\nlinha 2`, saved_path: `/home/u/Downloads/quorvel-2026-12-17/${hostile}` }));
  const html = p.html();
  assert.ok(!html.includes('<img src=x'), html);
  assert.ok(html.includes(`<h2 class="modal-title">${escapedHostile}</h2>`));
  assert.ok(html.includes(`aria-label="${escapedHostile}"`));
  assert.ok(html.includes(`Salvo em: /home/u/Downloads/quorvel-2026-12-17/${escapedHostile}`));
  const area = html.match(/<textarea[^>]*>([^]*?)<\/textarea>/);
  assert.ok(area, 'text area');
  assert.match(area[0], /\breadonly\b/);
  assert.match(area[0], /rows="20"/);
  assert.match(area[0], /spellcheck="false"/);
  assert.equal(area[1], `${escapedHostile}\nlinha 2`);
  assert.match(html, /data-action="copy-internal-browser-artifact"[^>]*>.*Copiar/);
  assert.match(html, /class="modal-backdrop" data-action="close-modal"/);
});

test('the artifact dialog: the title falls back, the saved line only with a path, odd payloads ignored', () => {
  const p = placeholder();
  for (const payload of ['{"content":', 42, null, JSON.stringify('texto'), JSON.stringify({ content: '  \n ' }), { title: 'x' }]) {
    p.shell.onArtifact(payload);
    assert.equal(p.shell.state.modal, null, JSON.stringify(payload));
  }
  // a record, not only its JSON text
  p.shell.onArtifact({ kind: 'source', title: '  ', content: 'abc', saved_path: '  ' });
  assert.equal(p.shell.state.modal.title, 'Conteúdo da página');
  assert.ok(p.html().includes('<h2 class="modal-title">Conteúdo da página</h2>'));
  assert.ok(!p.html().includes('Salvo em:'));
});

test('Copiar puts the content on the clipboard and says so; a failure says why', async () => {
  const content = `  ${hostile}  `;
  let p = placeholder({}, { CopyText: null });
  p.shell.onArtifact(JSON.stringify({ kind: 'html', title: 'Código-fonte compilado', content }));
  await p.act('copy-internal-browser-artifact');
  assert.deepEqual(p.bridge.calls.at(-1), ['CopyText', content]);
  assert.equal(p.shell.state.toast, 'Código-fonte compilado copiado.');
  assert.equal(p.shell.state.modal?.kind, 'internal-browser-artifact');

  p = placeholder({}, { CopyText: new Error('área de transferência indisponível') });
  p.shell.onArtifact(JSON.stringify({ kind: 'text', title: 'Texto da página', content: 'x' }));
  await p.act('copy-internal-browser-artifact');
  assert.equal(p.shell.state.toast, 'área de transferência indisponível');
});

test('the manager\'s Navegador Interno entry opens the window and says how it went', async () => {
  const cases = [
    [null, 'Navegador Interno aberto.'],
    [new Error('tempo esgotado aguardando a abertura do Navegador Interno'), 'tempo esgotado aguardando a abertura do Navegador Interno'],
  ];
  for (const [answer, toast] of cases) {
    const page = fakePage();
    const bridge = fakeBridge({ OpenInternalBrowserWindow: answer });
    const shell = createPage({ ...page.env, bridge });
    Object.assign(shell.state, { loading: false, boot: { launch_mode: 'manage' }, view: 'list', menu: 'system' });
    shell.render();
    assert.match(page.container.innerHTML, /data-action="open-database-repair"[^]*data-action="open-internal-browser"[^>]*>Navegador Interno<[^]*data-action="general-create-backup"/);
    await shell.dispatch(shell.registry.actions['open-internal-browser'], { dataset: {} });
    assert.deepEqual(bridge.calls, [['OpenInternalBrowserWindow']]);
    assert.equal(shell.state.menu, null);
    assert.equal(shell.state.toast, toast);
  }
});

test('in a browser window the notice and the artifact dialog carry the ids a page capture leaves out', () => {
  const p = placeholder();
  p.shell.onNotice('Obtendo texto da página...');
  p.shell.onArtifact({ kind: 'text', title: 'Texto da página', content: 'abc' });
  assert.match(p.html(), /<div class="toast" role="status" data-key="toast" id="__quorvel_internal_browser_notice">/);
  assert.match(p.html(), /<div class="dialog-layer" data-key="dialog-internal-browser-artifact" id="__quorvel_internal_browser_artifact">/);
  // Only there: the manager's toasts and dialogs are its own.
  const page = fakePage();
  const shell = createPage({ ...page.env, bridge: fakeBridge({}) });
  Object.assign(shell.state, { loading: false, boot: { launch_mode: 'manage' }, view: 'list' });
  shell.showToast('Salvo.');
  shell.onArtifact({ kind: 'text', title: 'Texto da página', content: 'abc' });
  assert.ok(!page.container.innerHTML.includes('__quorvel_internal_browser'));
});
