// Shells of the windows that are not the manager: app viewer, distributed viewer and
// the internal-browser placeholder.
import { escapeHtml as esc, trimText } from '../../lib/escape.js';
import { DATA_SERVER_SKILL, skillIsOn } from '../../lib/catalog.js';
import { safeFrameURL } from '../../lib/origin.js';
import { launchAppID, launchMode } from '../../page/state.js';
import { dropdown, landscapeLogo, menuItem } from '../../ui.js';

function fileMenuItems(state, distributed) {
  const skills = state.appSkills;
  const items = distributed
    ? [menuItem('Pasta de dados', 'distributed-open-data-folder'), menuItem('Criar atalho', 'distributed-create-shortcut'), menuItem('Efetuar backup', 'distributed-create-backup')]
    : [menuItem('Abrir pasta do app', 'viewer-open-app-location'), menuItem('Criar atalho', 'viewer-create-shortcut'), menuItem('Efetuar backup', 'viewer-create-backup')];
  if (skillIsOn(skills, DATA_SERVER_SKILL)) items.push(menuItem('Servidor de dados', 'open-data-server'));
  items.push(menuItem('Restaurar backup', distributed ? 'distributed-restore-backup' : 'viewer-restore-backup'));
  if (skillIsOn(skills, 'task_scheduler')) items.push(menuItem('Tarefas agendadas', 'open-task-scheduler', undefined, 'clock'));
  if (distributed && skillIsOn(skills, 'startup_windows')) items.push(menuItem('Iniciar com o sistema', 'open-startup-windows', undefined, 'play'));
  return items;
}

function aboutMenuItems(state) {
  const boot = state.boot || {};
  const items = [];
  if (boot.distribution_white_label !== true) items.push(menuItem('Criado com Quorvel', 'distributed-about-quorvel'));
  items.push(menuItem('Dados do fornecedor', 'distributed-vendor-info'));
  if (trimText(boot.vendor_site_url)) items.push(menuItem('Site do fornecedor', 'distributed-vendor-site'));
  if (trimText(boot.vendor_support)) items.push(menuItem('Canal de suporte', 'distributed-support-channel'));
  return items;
}

export function frameTitle(state, distributed) {
  const boot = state.boot || {};
  return trimText(boot.launch_app_name) || launchAppID(state) || (distributed ? 'Aplicativo' : 'App interno');
}

export function renderViewerShell(state, reg, layers = '') {
  const distributed = launchMode(state) === 'distributed';
  const boot = state.boot || {};
  const showBrand = !distributed || boot.distribution_white_label !== true;
  const about = aboutMenuItems(state);
  const menus = dropdown({ id: distributed ? 'distributed-file' : 'viewer-file', label: 'Arquivo', items: fileMenuItems(state, distributed), openMenu: state.menu })
    + (about.length ? dropdown({ id: distributed ? 'distributed-about' : 'viewer-about', label: 'Sobre', items: about, openMenu: state.menu }) : '');
  const brand = showBrand
    ? `<button type="button" class="distributed-brand" title="Abrir site do Quorvel" data-action="open-quorvel-site">${landscapeLogo()}</button>`
    : '';
  const launchError = trimText(boot.launch_error);
  const stage = launchError
    ? `<section class="viewer-error"><h1>Não foi possível abrir o app</h1><p>${esc(launchError)}</p></section>`
    : `<iframe class="viewer-frame" src="${esc(safeFrameURL(boot.launch_url))}" title="${esc(frameTitle(state, distributed))}"></iframe>`;
  return `<div class="distributed-shell${distributed ? '' : ' viewer-shell'}">`
    + `<header class="distributed-menubar"><nav class="menubar-menus">${menus}</nav><div class="menubar-spacer"></div>${brand}</header>`
    + `<div class="distributed-stage">${stage}</div>`
    + '</div>'
    + layers;
}

export function renderInternalBrowser(state, reg, layers = '') {
  const boot = state.boot || {};
  const error = trimText(boot.launch_error);
  const url = trimText(boot.launch_url);
  let line;
  if (error) line = error;
  else if (url) line = `Preparando a abertura de ${url}.`;
  else line = 'Use o menu Sistema ou a habilidade internal_browser para abrir uma URL, executar JavaScript e extrair fonte, HTML renderizado e texto.';
  return '<div class="center-screen internal-browser-shell">'
    + `<div class="brand-badge">${landscapeLogo('Quorvel Navegador Interno')}</div>`
    + '<p class="eyebrow">Navegador Interno</p>'
    + '<h1>Janela pronta para navegar sem sair do Quorvel.</h1>'
    + `<p>${esc(line)}</p>`
    + '</div>'
    + layers;
}
