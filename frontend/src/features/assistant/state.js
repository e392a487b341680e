// The rules of the assistant tab's state: which requirement cards are drafts and how
// far the prompt flow has come.

// The five assistants offered, in this order, each with its public chat page.
export const AI_PROVIDERS = [
  { name: 'ChatGPT', url: 'https://chatgpt.com/' },
  { name: 'Claude', url: 'https://claude.ai/new' },
  { name: 'Gemini', url: 'https://gemini.google.com/app' },
  { name: 'Microsoft Copilot', url: 'https://copilot.microsoft.com/' },
  { name: 'Perplexity', url: 'https://www.perplexity.ai/' },
];

export function isDraftID(id) {
  return String(id ?? '').startsWith('draft-');
}

// The saved requirements in the back end's order, then the drafts in the order added.
export function requirementCards(state) {
  return [...(state.requirements || []), ...(state.requirementDrafts || [])];
}

export function findRequirement(state, id) {
  return requirementCards(state).find((r) => String(r.id) === String(id)) || null;
}

// The flow only moves forward: a step already shown stays, a new one is scrolled to.
export function raisePromptStage(state, step) {
  if (step <= (state.promptStage || 0)) return false;
  state.promptStage = step;
  state.pendingPromptScroll = true;
  return true;
}

const two = (n) => String(n).padStart(2, '0');

// 05/03/2026 14:07, local time.
export function brazilianDateTime(date) {
  return `${two(date.getDate())}/${two(date.getMonth() + 1)}/${date.getFullYear()} ${two(date.getHours())}:${two(date.getMinutes())}`;
}

export function newDraft(state, now = new Date()) {
  let stamp = now.getTime();
  // Two cards added within one millisecond would share an id.
  while ((state.requirementDrafts || []).some((d) => d.id === `draft-${stamp}`)) stamp += 1;
  return { id: `draft-${stamp}`, content: '', created_at: brazilianDateTime(now) };
}

// Before the app's first version the assistant is opened only after the way there and
// back has been explained.
export function isFirstAIUse(state) {
  return state.tab === 'ia' && Boolean(state.currentApp) && !(state.versions || []).length;
}
