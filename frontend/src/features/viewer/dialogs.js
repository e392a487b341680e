// Dialogs of the viewer menus and of the internal-browser artifact event.
import { escapeHtml as esc, trimText } from '../../lib/escape.js';
import { formatSize } from '../../lib/size.js';
import { icon } from '../../icons.js';
import { button, closeButton, dialogFrame, iconButton, readOnlyField, squareLogo } from '../../ui.js';

function rows(pairs) {
  return `<dl class="detail-rows">${pairs.map(([k, v]) => `<dt>${esc(k)}</dt><dd>${esc(trimText(v) || '-')}</dd>`).join('')}</dl>`;
}

export function distributedAboutDialog(state) {
  const boot = state.boot || {};
  const name = trimText(boot.launch_app_name);
  return dialogFrame({
    title: 'Criado com Quorvel',
    compact: true,
    hero: squareLogo(),
    body: `<p>${esc(`${name || 'Este aplicativo'} foi empacotado com Quorvel.`)}</p>`
      + rows([['Aplicativo', boot.launch_app_name], ['id-app', boot.launch_app_id], ['E-mail do fornecedor', boot.vendor_email]])
      + '<p class="notice">O Quorvel é uma plataforma de criação de aplicativos. Não somos responsáveis por aplicativos criados ou distribuídos por terceiros. Só instale e use aplicativos criados por fornecedores de sua confiança.</p>',
    footer: button({ label: 'Abrir Quorvel', action: 'open-quorvel-site', variant: 'primary', iconName: 'external' }) + closeButton(),
  });
}

export function distributedVendorDialog(state) {
  const boot = state.boot || {};
  return dialogFrame({
    title: 'Dados do fornecedor',
    body: rows([
      ['Aplicativo', boot.launch_app_name],
      ['id-app', boot.launch_app_id],
      ['Fornecedor', boot.vendor_name],
      ['Site', boot.vendor_site_url],
      ['Suporte', boot.vendor_support],
    ]),
    footer: closeButton(),
  });
}

export function restoreBackupDialog(m) {
  const backups = Array.isArray(m.backups) ? m.backups : [];
  const selected = new Set(m.selectedBackups || []);
  const allOn = backups.length > 0 && backups.every((b) => selected.has(b.name));
  const list = backups.length
    ? `<ul class="backup-rows">${backups.map((b) => '<li class="backup-row">'
      + `<label class="backup-pick"><input type="checkbox" data-backup-select="${esc(b.name)}"${selected.has(b.name) ? ' checked' : ''}>`
      + `<span><strong>${esc(b.name)}</strong><small class="muted">${esc(`${b.created_at ?? ''} · ${formatSize(b.size_bytes)}`)}</small></span></label>`
      + button({ label: 'Restaurar', action: 'distributed-confirm-restore-backup', variant: 'primary', iconName: 'restore', data: { name: b.name } })
      + iconButton({ iconName: 'trash', title: 'Apagar backup', action: 'distributed-delete-backup', data: { name: b.name } })
      + '</li>').join('')}</ul>`
    : '<p class="empty-note">Nenhum backup encontrado para este aplicativo.</p>';
  return dialogFrame({
    title: 'Restaurar backup',
    wide: true,
    body: '<p>Selecione um backup salvo para restaurar os dados locais deste aplicativo.</p>'
      + `<label class="select-all"><input type="checkbox" id="distributedRestoreSelectAll"${allOn ? ' checked' : ''}> <span>Selecionar todos</span> <span class="muted">${esc(`${selected.size} selecionado(s)`)}</span></label>`
      + list,
    footer: button({ label: 'Abrir pasta de backup', action: 'distributed-open-backup-folder', iconName: 'folder' })
      + button({ label: 'Excluir selecionados', action: 'distributed-delete-selected-backups', variant: 'danger', iconName: 'trash', disabled: selected.size === 0 })
      + button({ label: 'Atualizar lista', action: 'distributed-refresh-restore-backups', iconName: 'restore' })
      + closeButton(),
  });
}

export function artifactDialog(m) {
  const title = trimText(m.title) || 'Conteúdo da página';
  const saved = trimText(m.savedPath);
  return dialogFrame({
    title,
    wide: true,
    extraClass: 'artifact-modal',
    body: (saved ? `<p class="muted">${esc(`Salvo em: ${saved}`)}</p>` : '')
      + `<textarea class="input artifact-source" readonly rows="20" spellcheck="false">${esc(m.source)}</textarea>`,
    footer: button({ label: 'Copiar', action: 'copy-internal-browser-artifact', variant: 'primary', iconName: 'copy' }) + closeButton(),
  });
}

// The card says what the last answer said; while a request runs it says only that.
export function startupWindowsDialog(m) {
  const status = m.status && typeof m.status === 'object' ? m.status : {};
  const busy = m.pending === true;
  const enabled = status.enabled === true;
  const [heading, text] = busy
    ? ['Verificando', 'Consultando a entrada de início automático...']
    : (enabled
      ? ['Ativo', 'O app está configurado para iniciar com o sistema.']
      : ['Inativo', 'O app não está configurado para iniciar com o sistema.']);
  const present = (v) => v !== undefined && v !== null;
  const body = '<p class="muted">Esta opção só funciona no executável distribuído do app. Ao executar o app diretamente pelo Quorvel, ela não aparece no menu e a API retorna essa limitação de forma explícita.</p>'
    + `<div class="startup-status ${!busy && enabled ? 'active' : 'inactive'}"><strong>${esc(heading)}</strong><span>${esc(text)}</span></div>`
    + (trimText(m.error) ? `<div class="alert alert-danger">${icon('close')}<span>${esc(m.error)}</span></div>` : '')
    + (present(status.value_name) ? readOnlyField('Nome da entrada', String(status.value_name)) : '')
    + (present(status.current_value) ? readOnlyField('Valor atual', String(status.current_value)) : '');
  return dialogFrame({
    title: 'Iniciar com o sistema',
    extraClass: 'startup-modal',
    body,
    footer: button({ label: 'Atualizar', action: 'refresh-startup-windows', iconName: 'restore', disabled: busy })
      + button({ label: 'Desativar', action: 'disable-startup-windows', variant: 'danger', disabled: busy || !enabled })
      + button({ label: 'Ativar', action: 'enable-startup-windows', variant: 'primary', iconName: 'play', disabled: busy || enabled })
      + closeButton(),
  });
}
