// The layers above every shell: the toast and the open dialog.
import { escapeHtml as esc } from '../lib/escape.js';

export function toastMarkup(text) {
  return text ? `<div class="toast" role="status">${esc(text)}</div>` : '';
}

// The dialog of modal.kind (nothing for a kind no feature draws); while a distribution
// is being built its overlay instead.
export function renderDialogLayer(state, dialogs = {}) {
  if (state.generatingDistribution) return dialogs['distribution-overlay'] ? dialogs['distribution-overlay'](state) : '';
  if (!state.modal) return '';
  const draw = dialogs[state.modal.kind];
  return draw ? draw(state) : '';
}

export function layersMarkup(state, dialogs) {
  return toastMarkup(state.toast) + renderDialogLayer(state, dialogs);
}
