// The "ia" tab of the details screen: requirement notes, general guidelines, the prompt,
// the assistants and the hand-back of the source they wrote.
import { assistantActions } from './actions.js';
import { aiFirstUseDialog, aiHintDialog, guidelinesDialog } from './dialogs.js';
import { assistantFields } from './fields.js';
import { renderAssistantTab } from './view.js';

function nextFrame(win, fn) {
  if (typeof win.requestAnimationFrame === 'function') win.requestAnimationFrame(fn);
  else win.setTimeout(fn, 0);
}

// Once the new card or flow step is on screen it is scrolled to (smoothly, so the user
// sees where it went).
export function assistantAfterRender(page) {
  const s = page.state;
  if (s.pendingRequirementScrollId) {
    const id = s.pendingRequirementScrollId;
    s.pendingRequirementScrollId = '';
    nextFrame(page.win, () => {
      const card = [...page.container.querySelectorAll('[data-requirement-card-id]')]
        .find((el) => el.getAttribute('data-requirement-card-id') === id);
      if (!card) return;
      card.scrollIntoView({ behavior: 'smooth', block: 'end' });
      card.querySelector('textarea')?.focus({ preventScroll: true });
    });
  }
  if (s.pendingPromptScroll) {
    s.pendingPromptScroll = false;
    nextFrame(page.win, () => {
      const cards = page.container.querySelectorAll('.flow-card');
      cards[cards.length - 1]?.scrollIntoView({ behavior: 'smooth', block: 'start' });
    });
  }
}

export const assistantFeature = {
  actions: assistantActions,
  fields: assistantFields,
  tabs: { ia: renderAssistantTab },
  dialogs: {
    guidelines: (s) => guidelinesDialog(s),
    'ai-first-use': () => aiFirstUseDialog(),
    'ai-hint': (s) => aiHintDialog(s.modal),
  },
  afterRender: assistantAfterRender,
};
