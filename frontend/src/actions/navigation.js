// Menubar, toolbar and dialog-frame actions shared by every screen.
import { trimText } from '../lib/escape.js';
import { launchMode } from '../state.js';

export const navigationActions = {
  'toggle-menu': (shell, el) => {
    const id = el.dataset.menu || null;
    shell.state.menu = shell.state.menu === id ? null : id;
    shell.showMenuChange();
  },
  'close-modal': (shell) => shell.closeModal(),
  'go-home-brand': async (shell) => {
    const s = shell.state;
    shell.closeMenu();
    s.view = 'list';
    s.currentApp = null;
    await shell.refreshApps();
    shell.renderShell();
  },
  'go-list': async (shell) => {
    const s = shell.state;
    s.view = 'list';
    s.currentApp = null;
    shell.closeMenu();
    await shell.refreshApps();
    shell.renderShell();
  },
  'go-skills': (shell) => {
    const s = shell.state;
    s.view = 'skills';
    s.currentApp = null;
    shell.closeMenu();
    shell.renderShell();
  },
  'menu-open-tab': async (shell, el) => {
    const s = shell.state;
    if (!s.currentApp) return;
    s.view = 'details';
    s.tab = el.dataset.tab || 'dados';
    shell.closeMenu();
    await shell.loadTab(s.tab);
    shell.renderShell();
  },
  'open-link': async (shell, el) => {
    shell.closeMenu();
    shell.renderShell();
    await shell.call('OpenExternalURL', el.dataset.url ?? '');
  },
  'open-data-root': async (shell) => {
    shell.closeMenu();
    shell.renderShell();
    await shell.call('OpenDataRoot');
  },
  'open-current-folder': async (shell) => {
    const app = shell.state.currentApp;
    if (app) await shell.call('OpenAppLocation', app.id);
    else await shell.call('OpenDataRoot');
  },
  'close-app': (shell) => shell.call('QuitApp'),
  'open-quorvel-site': async (shell) => {
    shell.closeMenu();
    const site = trimText(shell.state.boot?.product_site_url) || shell.productSiteURL;
    await shell.call('OpenExternalURL', site);
    shell.renderShell();
  },
};

export function inViewer(shell) {
  const mode = launchMode(shell.state);
  return mode === 'app' || mode === 'distributed';
}
