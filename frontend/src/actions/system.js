// Database repair and product update actions.
import { trimText } from '../lib/escape.js';

export const REPAIR_UNAVAILABLE = 'A reparação do banco não está disponível nesta versão do Quorvel.';

export const systemActions = {
  'open-database-repair': (shell) => {
    shell.closeMenu();
    shell.state.modal = { kind: 'database-repair', running: false, report: null, needs_reload: false };
    shell.renderShell();
  },
  'run-database-repair': async (shell) => {
    const m = shell.state.modal;
    if (m?.kind !== 'database-repair' || m.running) return;
    const hadStartupError = Boolean(trimText(shell.state.boot?.startup_error));
    m.running = true;
    shell.renderShell();
    let report;
    try {
      if (!shell.bridge.has('RepairMainDatabase')) throw new Error(REPAIR_UNAVAILABLE);
      report = await shell.call('RepairMainDatabase');
    } catch (err) {
      m.running = false;
      if (shell.state.modal === m) shell.renderShell();
      throw err;
    }
    m.running = false;
    m.report = report || null;
    m.needs_reload = hadStartupError;
    if (shell.state.modal === m) shell.renderShell();
    shell.showToast(trimText(report?.message) || 'Banco reparado.');
  },
  'reload-after-database-repair': (shell) => shell.win.location.reload(),
  'open-product-update': (shell) => {
    shell.closeMenu();
    shell.state.modal = { kind: 'product-update' };
    shell.renderShell();
  },
  'start-product-update': async (shell) => {
    const u = shell.state.productUpdate || {};
    const version = trimText(u.latest_version) || trimText(u.minimum_version) || '';
    try {
      await shell.call('LaunchProductUpdater', version);
    } catch (err) {
      shell.state.modal = { kind: 'info', title: 'Atualização', text: trimText(err?.message) || 'Não foi possível iniciar o atualizador.' };
      shell.renderShell();
      return;
    }
    await shell.call('QuitApp');
  },
};
