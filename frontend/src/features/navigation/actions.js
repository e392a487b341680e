// Menubar and toolbar actions of the manager, and the brand link every shell shows.
import { trimText } from '../../lib/escape.js';

export const navigationActions = {
  'go-home-brand': async (page) => {
    const s = page.state;
    page.closeMenu();
    s.view = 'list';
    s.currentApp = null;
    await page.refreshApps();
  },
  'go-list': async (page) => {
    const s = page.state;
    s.view = 'list';
    s.currentApp = null;
    page.closeMenu();
    await page.refreshApps();
  },
  'go-skills': (page) => {
    const s = page.state;
    s.view = 'skills';
    s.currentApp = null;
    page.closeMenu();
  },
  'menu-open-tab': async (page, el) => {
    const s = page.state;
    if (!s.currentApp) return;
    s.view = 'details';
    s.tab = el.dataset.tab || 'dados';
    page.closeMenu();
    await page.loadTab(s.tab);
  },
  'open-link': async (page, el) => {
    page.closeMenu();
    await page.call('OpenExternalURL', el.dataset.url ?? '');
  },
  'open-data-root': async (page) => {
    page.closeMenu();
    await page.call('OpenDataRoot');
  },
  'open-current-folder': async (page) => {
    const app = page.state.currentApp;
    if (app) await page.call('OpenAppLocation', app.id);
    else await page.call('OpenDataRoot');
  },
  'close-app': (page) => page.call('QuitApp'),
  'open-quorvel-site': async (page) => {
    page.closeMenu();
    const site = trimText(page.state.boot?.product_site_url) || page.productSiteURL;
    await page.call('OpenExternalURL', site);
  },
};
