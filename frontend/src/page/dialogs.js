// The page's own dialogs, open to every feature.
import { escapeHtml as esc, trimText } from '../lib/escape.js';
import { safeFrameURL } from '../lib/origin.js';
import { icon } from '../icons.js';
import { button, closeButton, dialogFrame } from '../ui.js';

export function infoDialog(m) {
  const title = trimText(m.title) || 'Informação';
  return dialogFrame({ title, compact: true, hero: icon('info'), body: `<p class="pre-line">${esc(m.text)}</p>`, footer: closeButton() });
}

export function saveSuccessDialog(m) {
  const title = trimText(m.title) || 'App salvo';
  const footer = (m.canLaunch ? button({ label: 'Executar', action: 'launch-from-modal', variant: 'primary', iconName: 'play', data: { id: m.appID } }) : '')
    + closeButton();
  return dialogFrame({ title, compact: true, hero: icon('check'), heroTone: 'success', body: `<p>${esc(m.message)}</p>`, footer });
}

// The frame of a task page (backups and restores run in the apps' origin). Closing the
// dialog removes the frame; what its page had done by then stays done.
export function webTaskDialog(m) {
  const title = trimText(m.title) || 'Tarefa interna';
  return dialogFrame({
    title,
    extraClass: 'task-modal',
    body: (trimText(m.description) ? `<p>${esc(m.description)}</p>` : '')
      + `<iframe class="task-frame" src="${esc(safeFrameURL(m.url))}" title="${esc(title)}"></iframe>`,
  });
}

export const pageDialogs = {
  info: (s) => infoDialog(s.modal),
  'save-success': (s) => saveSuccessDialog(s.modal),
  'web-task': (s) => webTaskDialog(s.modal),
};
