// The rules of the data-server dialog's record: its app, the status it shows, the
// address other computers use and the folder shown as the app's.
import { trimText } from '../../lib/escape.js';
import { launchAppID } from '../../page/state.js';

const withoutTrailingSlash = (text) => trimText(text).replace(/\/+$/, '');

// The network address first, else the local one, else the API's (possibly empty).
export function dataServerAddress(status) {
  const s = status && typeof status === 'object' ? status : {};
  return withoutTrailingSlash(s.network_url) || withoutTrailingSlash(s.local_url) || withoutTrailingSlash(s.api_url);
}

// The app folder: the API folder's parent when the last part is a folder named api.
export function dataServerAppFolder(apiDir) {
  const dir = String(apiDir ?? '');
  const m = /^(.*)[\\/]api[\\/]*$/i.exec(dir);
  return m && m[1] ? m[1] : dir;
}

export function dataServerDialogAppID(state) {
  const m = state.modal?.kind === 'data-server' ? state.modal : null;
  return trimText(m?.appID) || launchAppID(state) || trimText(state.currentApp?.id);
}

export function isActive(status) {
  return status?.active === true;
}

// A status answer replaces the shown one; what it does not carry stays.
export function takeStatus(state, answer) {
  const old = state.modal?.kind === 'data-server' ? state.modal : {};
  const status = answer && typeof answer === 'object' ? answer : {};
  const port = Number(status.port) || Number(old.port) || 0;
  state.modal = {
    ...old,
    kind: 'data-server',
    appID: trimText(status.app_id) || dataServerDialogAppID(state),
    status,
    pending: false,
    port,
  };
}

export function markPending(modal, title, text) {
  modal.pending = true;
  modal.status = { ...(modal.status || {}), pending: true, pending_title: title, pending_message: text };
}

export function clearPending(modal) {
  modal.pending = false;
  modal.status = { ...(modal.status || {}), pending: false, pending_title: '', pending_message: '' };
}
