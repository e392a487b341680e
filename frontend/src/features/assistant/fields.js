// Typing in the assistant tab: the text goes into the state without a draw, except when
// the pasted source reveals the last step.
import { trimText } from '../../lib/escape.js';
import { findRequirement, raisePromptStage } from './state.js';

function grow(area) {
  if (!area.style) return;
  area.style.height = 'auto';
  area.style.height = `${area.scrollHeight}px`;
}

export function assistantFields(page, event) {
  const el = event.target;
  if (event.type !== 'input' || !(el instanceof Element)) return false;
  const s = page.state;
  if (el.id === 'generalGuidelines') {
    s.generalGuidelines = el.value;
    return false;
  }
  if (el.id === 'importSource') {
    s.importSource = el.value;
    return trimText(el.value) !== '' && raisePromptStage(s, 3);
  }
  const id = el.getAttribute?.('data-req-id');
  if (id == null) return false;
  const record = findRequirement(s, id);
  if (record) record.content = el.value;
  grow(el);
  return false;
}
