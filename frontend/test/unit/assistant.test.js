import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createPage } from '../../src/page/page.js';
import { assistantFields } from '../../src/features/assistant/fields.js';
import { newDraft } from '../../src/features/assistant/state.js';
import { renderAssistantTab } from '../../src/features/assistant/view.js';
import { fakeBridge, fakePage } from './fake_page.js';

globalThis.Element ??= class Element {};

const APP = { id: 'vendas', name: 'Vendas', description: '', is_remote: false };

// The manager on the "ia" tab of one app, against a scripted back end.
function onTab(answers = {}, state = {}) {
  const page = fakePage();
  const bridge = fakeBridge({
    ListRequirements: [], ListVersions: [], GetGeneralGuidelines: '', GetRecentAIProvider: null, ListSkills: [],
    CopyPrompt: 'o prompt', SavePrompt: '/home/u/Downloads/p.txt', CopyText: null,
    ...answers,
  });
  const shell = createPage({ ...page.env, bridge });
  Object.assign(shell.state, {
    loading: false, boot: { launch_mode: 'manage', support_whatsapp_url: 'https://wa.example/5511' },
    view: 'details', tab: 'ia', currentApp: APP, ...state,
  });
  const act = (name, dataset = {}) => shell.dispatch(shell.registry.actions[name], { dataset });
  const calls = (name) => bridge.calls.filter((c) => c[0] === name).map((c) => c.slice(1));
  return { page, bridge, shell, act, calls };
}

const cardIDs = (html) => [...html.matchAll(/data-requirement-card-id="([^"]*)"/g)].map((m) => m[1]);
const flowTitles = (html) => [...html.matchAll(/class="flow-card visible[^"]*"[^>]*><h3>([^<]*)</g)].map((m) => m[1]);

test('requirement cards: saved ones in order with a delete button, then the drafts', () => {
  const base = { promptStage: 0, recentAI: null, importSource: '', importFile: '' };
  assert.match(renderAssistantTab({ ...base, requirements: [], requirementDrafts: [] }), /Nenhum requisito cadastrado/);
  const html = renderAssistantTab({
    ...base,
    requirements: [{ id: 7, content: '<b>um</b>', created_at: '2026-03-01 09:00:00' }, { id: 3, content: 'dois', created_at: '' }],
    requirementDrafts: [{ id: 'draft-1', content: '\nnovo', created_at: '05/03/2026 14:07' }],
  });
  assert.deepEqual(cardIDs(html), ['7', '3', 'draft-1']);
  assert.equal((html.match(/title="Apagar requisito"/g) || []).length, 2);
  assert.match(html, /<span>Agora<\/span>/);
  assert.match(html, /data-req-id="7" aria-label="Requisito">\n&lt;b&gt;um&lt;\/b&gt;<\/textarea>/);
  // the parser drops the first line break after the tag, not the text's own
  assert.match(html, /data-req-id="draft-1" aria-label="Requisito">\n\nnovo<\/textarea>/);
  assert.doesNotMatch(html, /Nenhum requisito cadastrado/);
});

test('the flow shows one more step per stage, and the last assistant when there is one', () => {
  const state = { requirements: [], requirementDrafts: [], importSource: '', importFile: 'app.html', recentAI: null };
  const steps = ['Copiar o prompt', 'Selecione a IA que deseja usar', 'Importar aplicativo gerado', 'Disponibilizar aplicativo'];
  for (let stage = 0; stage <= 3; stage += 1) {
    assert.deepEqual(flowTitles(renderAssistantTab({ ...state, promptStage: stage })), steps.slice(0, stage + 1));
  }
  const providers = renderAssistantTab({ ...state, promptStage: 1 });
  assert.deepEqual([...providers.matchAll(/class="btn ai-link" data-action="open-ai" data-name="([^"]*)"/g)].map((m) => m[1]),
    ['ChatGPT', 'Claude', 'Gemini', 'Microsoft Copilot', 'Perplexity']);
  assert.match(renderAssistantTab({ ...state, promptStage: 2 }), /<span>app\.html<\/span>/);
  const recent = renderAssistantTab({ ...state, promptStage: 0, recentAI: { name: 'Claude', url: 'https://claude.ai/new', at: '05/03/2026 14:07' } });
  assert.deepEqual(flowTitles(recent), ['Abrir Última IA', 'Copiar o prompt']);
  assert.match(recent, /Claude · 05\/03\/2026 14:07/);
  assert.match(recent, /<span>Abrir Claude<\/span>/);
  const unnamed = renderAssistantTab({ ...state, promptStage: 0, recentAI: { name: '', url: 'https://x.example', at: '' } });
  assert.match(unnamed, /<p class="muted">IA recente<\/p>/);
  assert.match(unnamed, /<span>Abrir IA recente<\/span>/);
});

test('a draft is saved as a new requirement; a failed save leaves it a draft with its text', async () => {
  let saved = [];
  const { shell, act, calls } = onTab({
    AddRequirement: (id, content) => { saved = [{ id: 9, app_id: id, content, created_at: '2026-03-05 14:07:09' }]; return saved[0]; },
    ListRequirements: () => saved,
  });
  await act('add-requirement');
  const [draft] = shell.state.requirementDrafts;
  assert.match(draft.id, /^draft-\d+$/);
  assert.equal(shell.state.pendingRequirementScrollId, '');  // taken by the draw that showed the card
  assistantFields(shell, { type: 'input', target: Object.assign(new Element(), { value: 'Tela de clientes', getAttribute: () => draft.id }) });
  assert.equal(draft.content, 'Tela de clientes');
  await act('save-requirement', { id: draft.id });
  assert.deepEqual(calls('AddRequirement'), [['vendas', 'Tela de clientes']]);
  assert.deepEqual(shell.state.requirementDrafts, []);
  assert.deepEqual(shell.state.requirements, saved);
  assert.equal(shell.state.toast, 'Requisito salvo.');
  assert.match(shell.container.innerHTML, /data-requirement-card-id="9"/);

  const failing = onTab({ AddRequirement: new Error('disco cheio') });
  await failing.act('add-requirement');
  const kept = failing.shell.state.requirementDrafts[0];
  kept.content = 'não perder';
  await failing.act('save-requirement', { id: kept.id });
  assert.equal(failing.shell.state.toast, 'disco cheio');
  assert.deepEqual(failing.shell.state.requirementDrafts, [kept]);
  assert.equal(kept.content, 'não perder');
});

test('saved requirements are updated and deleted by their number, after the question', async () => {
  const { shell, act, calls } = onTab({ UpdateRequirement: null, DeleteRequirement: null },
    { requirements: [{ id: 4, content: 'velho', created_at: '' }] });
  shell.state.requirements[0].content = 'novo';
  await act('save-requirement', { id: '4' });
  assert.deepEqual(calls('UpdateRequirement'), [[4, 'novo']]);
  let deleting = act('delete-requirement', { id: '4' });
  assert.equal(shell.state.confirm.text, 'Apagar este requisito?');
  shell.answerConfirm(false);
  await deleting;
  assert.deepEqual(calls('DeleteRequirement'), []);
  deleting = act('delete-requirement', { id: '4' });
  shell.answerConfirm(true);
  await deleting;
  assert.deepEqual(calls('DeleteRequirement'), [[4]]);
});

test('copying or saving the prompt reveals the assistants', async () => {
  const { shell, act, calls } = onTab();
  await act('copy-prompt', { mode: 'all' });
  assert.deepEqual(calls('CopyPrompt'), [['vendas', 'all']]);
  assert.equal(shell.state.promptStage, 1);
  assert.equal(shell.state.toast, 'Prompt copiado.');
  await act('save-prompt', { mode: 'all' });
  assert.deepEqual(calls('SavePrompt'), [['vendas', 'all']]);
  assert.equal(shell.state.promptStage, 1);
  assert.equal(shell.state.toast, 'Prompt salvo em Downloads.');
});

test('before the first version the prompt is copied and explained; only "Entendi" opens the assistant', async () => {
  const result = { name: 'Claude', url: 'https://claude.ai/new', file_path: '', has_app_file: false };
  const { shell, act, calls } = onTab({
    OpenAIProvider: result,
    GetRecentAIProvider: { name: 'Claude', url: 'https://claude.ai/new', at: '05/03/2026 14:07' },
    OpenExternalURL: null,
  });
  await act('open-ai', { name: 'Claude', url: 'https://claude.ai/new' });
  assert.deepEqual(calls('CopyPrompt'), [['vendas', 'all']]);
  assert.deepEqual(calls('OpenAIProvider'), []);
  assert.deepEqual(shell.state.modal, { kind: 'ai-first-use', aiName: 'Claude', aiURL: 'https://claude.ai/new', recent: false });
  assert.match(shell.container.innerHTML, /Antes de abrir a IA/);
  await act('ai-first-use-support');
  assert.deepEqual(calls('OpenExternalURL'), [['https://wa.example/5511']]);
  assert.equal(shell.state.modal.kind, 'ai-first-use');
  await act('ai-first-use-continue');
  assert.deepEqual(calls('OpenAIProvider'), [['vendas', 'Claude', 'https://claude.ai/new']]);
  assert.equal(shell.state.modal, null);
  assert.equal(shell.state.promptStage, 2);
  assert.equal(shell.state.recentAI.name, 'Claude');
  assert.match(shell.container.innerHTML, /id="importSource"/);
});

test('with versions the assistant opens at once, and a saved page is pointed out', async () => {
  const withFile = { name: 'ChatGPT', url: 'https://chatgpt.com/', file_path: '/dados/apps/vendas/index.html', has_app_file: true };
  const { shell, act, calls } = onTab({ OpenRecentAIProvider: withFile, OpenAIProvider: { ...withFile, has_app_file: false, file_path: '' } },
    { versions: [{ name: '2026-03-05-14-07' }], recentAI: { name: 'ChatGPT', url: 'https://chatgpt.com/', at: '' } });
  await act('open-ai', { name: 'Gemini', url: 'https://gemini.google.com/app' });
  assert.deepEqual(calls('CopyPrompt'), []);
  assert.equal(shell.state.modal, null);
  assert.equal(shell.state.promptStage, 2);
  await act('open-recent-ai');
  assert.deepEqual(calls('OpenRecentAIProvider'), [['vendas']]);
  assert.deepEqual(shell.state.modal, { kind: 'ai-hint', path: '/dados/apps/vendas/index.html' });
  assert.match(shell.container.innerHTML, /Arquivo de referência pronto/);
  assert.match(shell.container.innerHTML, /readonly value="\/dados\/apps\/vendas\/index.html"/);
  await act('copy-modal-path');
  assert.deepEqual(calls('CopyText'), [['/dados/apps/vendas/index.html']]);
  assert.equal(shell.state.toast, 'Caminho copiado.');
});

test('the pasted source reveals the last step once; generating saves it as it stands', async () => {
  const gen = [];
  const { shell, act, calls } = onTab({ GenerateOrUpdateApp: (id, source) => { gen.push([id, source]); if (!source.trim()) throw new Error('código-fonte vazio'); return null; } },
    { promptStage: 2 });
  const type = (value) => assistantFields(shell, { type: 'input', target: Object.assign(new Element(), { id: 'importSource', value }) });
  assert.equal(type('   '), false);
  assert.equal(type(' <p>novo</p>\n'), true);
  assert.equal(type(' <p>novo</p>\n!'), false);
  assert.equal(type(''), false);
  assert.equal(shell.state.promptStage, 3);
  await act('generate-app');
  assert.equal(shell.state.toast, 'código-fonte vazio');
  assert.equal(shell.state.promptStage, 3);
  type(' <p>novo</p>\n');
  shell.state.importFile = 'novo.html';
  await act('generate-app');
  assert.deepEqual(gen.at(-1), ['vendas', ' <p>novo</p>\n']);
  assert.equal(shell.state.promptStage, 0);
  assert.equal(shell.state.importSource, '');
  assert.equal(shell.state.importFile, '');
  assert.equal(shell.state.toast, 'Aplicativo disponibilizado.');
  assert.ok(calls('ListBackups').length + calls('ListVersions').length > 0);
});

test('a chosen file fills the source field; a cancelled choice changes nothing', async () => {
  const { shell, act, calls } = onTab({ SelectHTMLFile: '', ReadTextFile: '<h1>do arquivo</h1>' }, { promptStage: 2 });
  await act('select-html-file');
  assert.deepEqual(calls('ReadTextFile'), []);
  assert.equal(shell.state.promptStage, 2);
  const picked = onTab({ SelectHTMLFile: 'C:\\Users\\ana\\Downloads\\index (2).html', ReadTextFile: '<h1>do arquivo</h1>' }, { promptStage: 2 });
  await picked.act('select-html-file');
  assert.equal(picked.shell.state.importFile, 'index (2).html');
  assert.equal(picked.shell.state.importSource, '<h1>do arquivo</h1>');
  assert.equal(picked.shell.state.promptStage, 3);
});

test('the general guidelines are read into their dialog and saved from it', async () => {
  const { shell, act, calls } = onTab({ GetGeneralGuidelines: 'Use azul.', SaveGeneralGuidelines: null });
  await act('open-guidelines');
  assert.equal(shell.state.modal.kind, 'guidelines');
  assert.match(shell.container.innerHTML, /id="generalGuidelines" class="input" rows="12"[^>]*>\nUse azul\.<\/textarea>/);
  assistantFields(shell, { type: 'input', target: Object.assign(new Element(), { id: 'generalGuidelines', value: 'Use verde.' }) });
  await act('save-guidelines');
  assert.deepEqual(calls('SaveGeneralGuidelines'), [['Use verde.']]);
  assert.equal(shell.state.modal, null);
  assert.equal(shell.state.toast, 'Diretrizes salvas.');
});

test('drafts added within one millisecond get ids of their own', () => {
  const now = new Date(2026, 2, 5, 14, 7, 9);
  const state = { requirementDrafts: [] };
  state.requirementDrafts.push(newDraft(state, now));
  state.requirementDrafts.push(newDraft(state, now));
  assert.notEqual(state.requirementDrafts[0].id, state.requirementDrafts[1].id);
  assert.equal(state.requirementDrafts[0].created_at, '05/03/2026 14:07');
});
