// Actions of the assistant tab: requirement notes, the general guidelines, the prompt,
// the assistants and the source brought back from them.
import { trimText } from '../../lib/escape.js';
import {
  findRequirement, isDraftID, isFirstAIUse, newDraft, raisePromptStage,
} from './state.js';

function currentID(state) {
  return state.currentApp ? state.currentApp.id : '';
}

// After an assistant opened: the last one is remembered, the source field shows, and an
// app that has a page already gets the file to attach pointed out.
async function openedAssistant(page, result) {
  const s = page.state;
  s.recentAI = await page.read('GetRecentAIProvider');
  raisePromptStage(s, 2);
  if (result?.has_app_file === true && (s.versions || []).length > 0) {
    s.modal = { kind: 'ai-hint', path: String(result.file_path ?? '') };
  }
}

async function openAssistant(page, name, url) {
  await openedAssistant(page, await page.call('OpenAIProvider', currentID(page.state), name, url));
}

async function openLastAssistant(page) {
  await openedAssistant(page, await page.call('OpenRecentAIProvider', currentID(page.state)));
}

// The first time, the prompt goes to the clipboard and the way there and back is told
// before the assistant opens.
async function explainFirst(page, aiName, aiURL, recent) {
  const s = page.state;
  await page.call('CopyPrompt', currentID(s), 'all');
  raisePromptStage(s, 1);
  s.modal = { kind: 'ai-first-use', aiName, aiURL, recent };
}

export const assistantActions = {
  'open-guidelines': async (page) => {
    const text = await page.call('GetGeneralGuidelines');
    page.state.generalGuidelines = typeof text === 'string' ? text : '';
    page.state.modal = { kind: 'guidelines' };
  },
  'save-guidelines': async (page) => {
    await page.call('SaveGeneralGuidelines', page.state.generalGuidelines);
    page.closeModal();
    page.showToast('Diretrizes salvas.');
  },
  'add-requirement': (page) => {
    const s = page.state;
    const draft = newDraft(s);
    s.requirementDrafts = [...(s.requirementDrafts || []), draft];
    s.pendingRequirementScrollId = draft.id;
  },
  'copy-requirement': async (page, el) => {
    const record = findRequirement(page.state, el.dataset.id);
    await page.call('CopyText', record ? record.content : '');
    page.showToast('Requisito copiado.');
  },
  'save-requirement': async (page, el) => {
    const s = page.state;
    const id = el.dataset.id ?? '';
    const record = findRequirement(s, id);
    if (!record || !s.currentApp) return;
    if (isDraftID(id)) {
      await page.call('AddRequirement', s.currentApp.id, record.content);
      s.requirementDrafts = s.requirementDrafts.filter((d) => d !== record);
    } else {
      await page.call('UpdateRequirement', Number(id), record.content);
    }
    await page.loadTab('ia');
    page.showToast('Requisito salvo.');
  },
  'delete-requirement': async (page, el) => {
    const id = el.dataset.id ?? '';
    const yes = await page.confirm({ title: 'Apagar requisito', text: 'Apagar este requisito?', confirmLabel: 'Apagar', danger: true });
    if (!yes) return;
    await page.call('DeleteRequirement', Number(id));
    await page.loadTab('ia');
  },
  'copy-prompt': async (page, el) => {
    await page.call('CopyPrompt', currentID(page.state), el.dataset.mode || 'all');
    raisePromptStage(page.state, 1);
    page.showToast('Prompt copiado.');
  },
  'save-prompt': async (page, el) => {
    await page.call('SavePrompt', currentID(page.state), el.dataset.mode || 'all');
    raisePromptStage(page.state, 1);
    page.showToast('Prompt salvo em Downloads.');
  },
  'open-ai': async (page, el) => {
    const name = el.dataset.name ?? '';
    const url = el.dataset.url ?? '';
    if (isFirstAIUse(page.state)) await explainFirst(page, name, url, false);
    else await openAssistant(page, name, url);
  },
  'open-recent-ai': async (page) => {
    const recent = page.state.recentAI || {};
    if (isFirstAIUse(page.state)) await explainFirst(page, String(recent.name ?? ''), String(recent.url ?? ''), true);
    else await openLastAssistant(page);
  },
  'ai-first-use-continue': async (page) => {
    const m = page.state.modal;
    if (m?.kind !== 'ai-first-use') return;
    page.closeModal();
    page.render();
    if (m.recent) await openLastAssistant(page);
    else await openAssistant(page, m.aiName, m.aiURL);
  },
  'ai-first-use-support': (page) => page.call('OpenExternalURL', trimText(page.state.boot?.support_whatsapp_url)),
  'select-html-file': async (page) => {
    const s = page.state;
    const path = trimText(await page.call('SelectHTMLFile'));
    if (!path) return;
    const text = await page.call('ReadTextFile', path);
    s.importFile = path.split(/[\\/]/).pop();
    s.importSource = typeof text === 'string' ? text : '';
    raisePromptStage(s, 3);
  },
  'generate-app': async (page) => {
    const s = page.state;
    if (!s.currentApp) return;
    await page.call('GenerateOrUpdateApp', s.currentApp.id, s.importSource);
    s.promptStage = 0;
    s.importSource = '';
    s.importFile = '';
    await page.loadDetails();
    page.showToast('Aplicativo disponibilizado.');
  },
  'copy-modal-path': async (page) => {
    const m = page.state.modal;
    await page.call('CopyText', m?.kind === 'ai-hint' ? m.path : '');
    page.showToast('Caminho copiado.');
  },
};
