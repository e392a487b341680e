// The layers above every shell: the toast, the open dialog and the confirmation.
import { escapeHtml as esc } from '../lib/escape.js';
import { icon } from '../icons.js';
import { button, dialogFrame } from '../ui.js';

// Clicks go through a toast to what lies under it, all but those on its close button.
export function toastMarkup(text) {
  if (!text) return '';
  return `<div class="toast" role="status" data-key="toast"><span class="toast-text">${esc(text)}</span>`
    + `<button type="button" class="toast-close" title="Fechar aviso" data-action="dismiss-toast">${icon('close')}</button></div>`;
}

// The dialog of modal.kind (nothing for a kind no feature draws); while a distribution
// is being built its overlay instead.
export function renderDialogLayer(state, dialogs = {}) {
  if (state.generatingDistribution) return dialogs['distribution-overlay'] ? dialogs['distribution-overlay'](state) : '';
  if (!state.modal) return '';
  const draw = dialogs[state.modal.kind];
  return draw ? draw(state) : '';
}

// The page's own question (state.confirm: title, text, confirmLabel, danger), above
// any dialog; "Cancelar" holds the focus, so a stray Enter never confirms.
export function confirmDialog(c) {
  return dialogFrame({
    title: c.title || 'Confirmar',
    compact: true,
    hero: icon(c.danger ? 'trash' : 'info'),
    heroTone: c.danger ? 'danger' : '',
    body: `<p class="pre-line">${esc(c.text)}</p>`,
    footer: button({ label: 'Cancelar', action: 'confirm-cancel', variant: 'subtle', data: { autofocus: '' } })
      + button({ label: c.confirmLabel || 'Confirmar', action: 'confirm-accept', variant: c.danger ? 'danger' : 'primary' }),
    closeAction: 'confirm-cancel',
  });
}

// Each layer is keyed by what it shows, so another dialog is built afresh rather than
// patched from the one before.
export function layersMarkup(state, dialogs) {
  const dialog = renderDialogLayer(state, dialogs);
  const kind = state.generatingDistribution ? 'distribution-overlay' : state.modal?.kind;
  return toastMarkup(state.toast)
    + (dialog ? `<div class="dialog-layer" data-key="${esc(`dialog-${kind}`)}">${dialog}</div>` : '')
    + (state.confirm ? `<div class="dialog-layer dialog-layer-confirm" data-key="confirm">${confirmDialog(state.confirm)}</div>` : '');
}
