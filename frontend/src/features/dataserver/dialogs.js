// The data-server dialog: whether the app's PHP data server runs, its address for other
// computers, the app's folder, and the buttons that start and stop it.
import { escapeHtml as esc, trimText } from '../../lib/escape.js';
import { icon } from '../../icons.js';
import { button, dialogFrame, readOnlyField } from '../../ui.js';
import { dataServerAddress, dataServerAppFolder, isActive } from './state.js';

export function dataServerDialog(m) {
  const status = m.status && typeof m.status === 'object' ? m.status : {};
  const busy = m.pending === true;
  const active = isActive(status);
  const waiting = status.pending === true;
  const heading = waiting ? (trimText(status.pending_title) || 'Verificando') : (active ? 'Ativo' : 'Inativo');
  const text = waiting
    ? (trimText(status.pending_message) || 'Consultando o servidor de dados...')
    : (trimText(status.message) || 'Servidor PHP parado.');
  const address = dataServerAddress(status);
  const error = trimText(status.error);
  const apiDir = trimText(status.api_dir);
  const body = '<p class="muted">Ative este computador como servidor do app. Outros computadores devem copiar este endereço e cadastrar um App remoto no Quorvel.</p>'
    + `<div class="data-server-status ${waiting || active ? 'active' : 'inactive'}"><strong>${esc(heading)}</strong><span>${esc(text)}</span></div>`
    + (error ? `<div class="alert alert-danger">${icon('close')}<span>${esc(error)}</span></div>` : '')
    + (active && address
      ? readOnlyField('Endereço do app', address, button({ label: 'Copiar', action: 'copy-data-server-url', iconName: 'copy', disabled: busy }))
      : '')
    + (apiDir ? readOnlyField('Pasta local do app', dataServerAppFolder(apiDir)) : '');
  return dialogFrame({
    title: 'Servidor de dados',
    extraClass: 'data-server-modal',
    body,
    footer: button({ label: 'Atualizar status', action: 'refresh-data-server-status', iconName: 'restore', disabled: busy })
      + button({ label: 'Abrir pasta do app', action: 'open-data-server-api-folder', iconName: 'folder', disabled: busy })
      + button({ label: 'Desativar', action: 'stop-data-server', variant: 'danger', disabled: !active || busy })
      + button({ label: 'Ativar', action: 'start-data-server', variant: 'primary', iconName: 'database', disabled: active || busy }),
  });
}
