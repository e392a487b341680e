// The layers above every shell: the toast, the open dialog and the confirmation.
import { escapeHtml as esc } from '../lib/escape.js';
import { icon } from '../icons.js';
import { button, dialogFrame } from '../ui.js';
import { isAddressMode } from './state.js';

// In a browser window the page's text may be taken while a notice or an artifact
// shows on it; the capture leaves out the elements of these ids, which the host's
// own in-page notice and dialog use on other pages.
const CAPTURE_SKIPS = { toast: '__quorvel_internal_browser_notice', artifact: '__quorvel_internal_browser_artifact' };

// Clicks go through a toast to what lies under it, all but those on its close button.
export function toastMarkup(text, id = '') {
  if (!text) return '';
  return `<div class="toast" role="status" data-key="toast"${id ? ` id="${esc(id)}"` : ''}><span class="toast-text">${esc(text)}</span>`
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
  const browser = isAddressMode(state);
  const dialogID = browser && kind === 'internal-browser-artifact' ? ` id="${CAPTURE_SKIPS.artifact}"` : '';
  return toastMarkup(state.toast, browser ? CAPTURE_SKIPS.toast : '')
    + (dialog ? `<div class="dialog-layer" data-key="${esc(`dialog-${kind}`)}"${dialogID}>${dialog}</div>` : '')
    + (state.confirm ? `<div class="dialog-layer dialog-layer-confirm" data-key="confirm">${confirmDialog(state.confirm)}</div>` : '');
}
