// The catalogue manager's frame: menubar, toolbar and the body holding the screen of
// the current view.
import { escapeHtml as esc } from '../../lib/escape.js';
import { icon } from '../../icons.js';
import { button, dropdown, iconButton, landscapeLogo, menuDivider, menuItem } from '../../ui.js';
import { updatePill } from '../system/view.js';

export function renderMenubar(state) {
  const app = state.currentApp;
  const sections = [menuItem('Meus Apps', 'go-list'), menuItem('Habilidades', 'go-skills')];
  if (app) {
    sections.push(menuItem('Dados do app', 'menu-open-tab', { tab: 'dados' }));
    sections.push(menuItem('Configurações', 'menu-open-tab', { tab: 'config' }));
    if (!app.is_remote) {
      sections.push(menuItem('Assistente de IA', 'menu-open-tab', { tab: 'ia' }));
      sections.push(menuItem('Versões', 'menu-open-tab', { tab: 'versoes' }));
    }
    sections.push(menuItem('Backup', 'menu-open-tab', { tab: 'backup' }));
  }
  const system = [
    menuItem('Abrir pasta de dados', 'open-data-root'),
    menuItem('Reparar banco de dados', 'open-database-repair'),
    menuItem('Navegador Interno', 'open-internal-browser'),
    menuItem('Backup geral', 'general-create-backup'),
    menuItem('Restaurar backup geral', 'general-restore-backup'),
  ];
  if (app) system.push(menuItem('Abrir pasta do app atual', 'open-app-location'));
  const boot = state.boot || {};
  const help = [
    menuItem('Site do produto', 'open-link', { url: boot.product_site_url ?? '' }),
    menuItem('Suporte via WhatsApp', 'open-link', { url: boot.support_whatsapp_url ?? '' }),
    menuItem('Central de atendimento', 'open-link', { url: boot.support_url ?? '' }),
    menuItem('Tutoriais', 'open-link', { url: boot.support_tutorials_url ?? '' }),
    menuDivider,
    menuItem('Abrir pasta de dados', 'open-data-root'),
  ];
  return '<header class="app-menubar">'
    + '<nav class="menubar-menus">'
    + dropdown({ id: 'sections', label: 'Seções', items: sections, openMenu: state.menu })
    + dropdown({ id: 'system', label: 'Sistema', items: system, openMenu: state.menu })
    + dropdown({ id: 'help', label: 'Ajuda', items: help, openMenu: state.menu })
    + '</nav><div class="menubar-spacer"></div><div class="menubar-end">'
    + updatePill(state)
    + `<button type="button" class="toolbar-brand-link" title="Ir para a tela inicial" data-action="go-home-brand">${landscapeLogo()}</button>`
    + '</div></header>';
}

export function renderToolbar(state) {
  const tab = (label, action, active, iconName) =>
    `<button type="button" class="toolbar-tab${active ? ' active' : ''}" data-action="${action}"${active ? ' aria-current="page"' : ''}>${icon(iconName)}<span>${esc(label)}</span></button>`;
  const newApp = dropdown({
    id: 'new-app',
    label: 'Novo app',
    side: 'right',
    iconName: 'add',
    triggerClass: 'btn btn-primary',
    openMenu: state.menu,
    items: [
      menuItem('Via Assistente de criação', 'new-app-assisted'),
      menuItem('Importar de um arquivo', 'new-app-import'),
      menuItem('App remoto', 'new-app-remote'),
    ],
  });
  return '<div class="app-toolbar">'
    + tab('Meus Apps', 'go-list', state.view === 'list', 'app')
    + tab('Habilidades', 'go-skills', state.view === 'skills', 'wand')
    + '<div class="toolbar-spacer"></div>'
    + newApp
    + (state.currentApp ? button({ label: 'Executar App', action: 'launch-current-app', variant: 'success', iconName: 'play' }) : '')
    + iconButton({ iconName: 'folder', title: 'Abrir pasta atual', action: 'open-current-folder', variant: '' })
    + '</div>';
}

// The screen of the current view: "list", "skills" and "distribution" by name, anything
// else the details screen.
export function renderView(state, reg = {}) {
  const views = reg.views || {};
  const draw = views[state.view] || views.details;
  return draw ? draw(state, reg) : '';
}

export function renderManager(state, reg, layers = '') {
  return '<div class="app-shell">'
    + renderMenubar(state)
    + renderToolbar(state)
    + `<main class="app-body">${renderView(state, reg)}</main>`
    + layers
    + '</div>';
}
