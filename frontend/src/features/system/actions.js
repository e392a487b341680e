// Database repair and product update actions.
import { trimText } from '../../lib/escape.js';

export const REPAIR_UNAVAILABLE = 'A reparação do banco não está disponível nesta versão do Quorvel.';

export const systemActions = {
  'open-database-repair': (page) => {
    page.closeMenu();
    page.state.modal = { kind: 'database-repair', running: false, report: null, needs_reload: false };
  },
  'run-database-repair': async (page) => {
    const m = page.state.modal;
    if (m?.kind !== 'database-repair' || m.running) return;
    const hadStartupError = Boolean(trimText(page.state.boot?.startup_error));
    m.running = true;
    let report;
    try {
      if (!page.bridge.has('RepairMainDatabase')) throw new Error(REPAIR_UNAVAILABLE);
      report = await page.call('RepairMainDatabase');
    } finally {
      m.running = false;
    }
    m.report = report || null;
    m.needs_reload = hadStartupError;
    page.showToast(trimText(report?.message) || 'Banco reparado.');
  },
  'reload-after-database-repair': (page) => page.win.location.reload(),
  'open-product-update': (page) => {
    page.closeMenu();
    page.state.modal = { kind: 'product-update' };
  },
  'start-product-update': async (page) => {
    const u = page.state.productUpdate || {};
    const version = trimText(u.latest_version) || trimText(u.minimum_version) || '';
    try {
      await page.call('LaunchProductUpdater', version);
    } catch (err) {
      page.state.modal = { kind: 'info', title: 'Atualização', text: trimText(err?.message) || 'Não foi possível iniciar o atualizador.' };
      return;
    }
    await page.call('QuitApp');
  },
};
