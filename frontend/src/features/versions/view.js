// The tabs "versoes" and "backup" of the details screen.
import { escapeHtml as esc } from '../../lib/escape.js';
import { formatSize } from '../../lib/size.js';
import { icon } from '../../icons.js';
import { button, dropdown, iconButton, menuItem } from '../../ui.js';

export function versionMenuID(name) {
  return `version-${name ?? ''}`;
}

function versionRow(state, v) {
  const observation = String(v.observation ?? '').trim();
  const data = { name: v.name };
  return `<li class="version-row" data-key="${esc(versionMenuID(v.name))}">`
    + `<span class="row-icon">${icon('clock')}</span>`
    + `<div class="row-main"><strong class="row-name">${esc(v.name)}</strong><span class="muted row-meta">${esc(v.created_at)}</span>`
    + (observation
      ? `<span class="row-note">${esc(observation)}</span>`
      : '<span class="row-note muted">Sem observação</span>')
    + '</div><div class="row-actions">'
    + button({ label: 'Restaurar', action: 'restore-version', iconName: 'restore', data })
    + dropdown({
      id: versionMenuID(v.name),
      label: '',
      title: 'Ações da versão',
      iconName: 'settings',
      side: 'right',
      triggerClass: 'btn btn-ghost btn-icon',
      openMenu: state.menu,
      items: [
        menuItem('Observação', 'open-version-observation', data),
        menuItem('Exibir código-fonte', 'view-version-source', data),
        menuItem('Apagar versão', 'delete-version', data),
      ],
    })
    + '</div></li>';
}

export function renderVersionsTab(state) {
  const versions = Array.isArray(state.versions) ? state.versions : [];
  const rows = versions.length
    ? `<ul class="item-rows version-rows">${versions.map((v) => versionRow(state, v)).join('')}</ul>`
    : '<p class="empty-note">Nenhuma versão salva</p>';
  return '<section class="panel versions-panel">'
    + '<div class="panel-head"><h2>Versões</h2><div class="button-row">'
    + button({ label: 'Abrir pasta das versões', action: 'open-versions-folder', iconName: 'folder' })
    + button({ label: 'Fonte da versão atual', action: 'view-current-version-source', iconName: 'file' })
    + button({ label: 'Colar código-fonte', action: 'open-paste-version-source', iconName: 'copy' })
    + button({ label: 'Importar arquivo', action: 'import-version-file', iconName: 'upload' })
    + '</div></div>'
    + rows
    + '</section>';
}

function backupRow(b) {
  const data = { name: b.name };
  return `<li class="backup-row item-row" data-key="${esc(`backup-${b.name}`)}">`
    + `<span class="row-icon">${icon('archive')}</span>`
    + `<div class="row-main"><strong class="row-name">${esc(b.name)}</strong>`
    + `<span class="muted row-meta">${esc(`${b.created_at ?? ''} · ${formatSize(b.size_bytes)}`)}</span></div>`
    + '<div class="row-actions">'
    + button({ label: 'Restaurar', action: 'restore-backup', iconName: 'restore', data })
    + iconButton({ iconName: 'trash', title: 'Apagar backup', action: 'delete-backup', data })
    + '</div></li>';
}

export function renderBackupTab(state) {
  const backups = Array.isArray(state.backups) ? state.backups : [];
  const rows = backups.length
    ? `<ul class="item-rows backup-list">${backups.map(backupRow).join('')}</ul>`
    : '<p class="empty-note">Nenhum backup encontrado</p>';
  return '<section class="panel backups-panel">'
    + '<div class="panel-head"><h2>Backup</h2><div class="button-row">'
    + button({ label: 'Abrir pasta de backup', action: 'open-backup-folder', iconName: 'folder' })
    + button({ label: 'Atualizar', action: 'refresh-backups', iconName: 'restore' })
    + button({ label: 'Criar backup', action: 'create-backup', variant: 'primary', iconName: 'archive' })
    + '</div></div>'
    + rows
    + '</section>';
}
