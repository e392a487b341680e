// Menu actions of the app viewer and the distributed viewer.
import { trimText } from '../../lib/escape.js';
import { runSkillJob } from '../../lib/skill_client.js';
import { isWebURL } from '../../lib/origin.js';
import { launchAppID, launchMode } from '../../page/state.js';
import { BACKUP_DESCRIPTION, backupFlow, restoreFlow } from './flows.js';

function requireLaunchID(page, message) {
  const id = launchAppID(page.state);
  if (!id) throw new Error(message);
  return id;
}

async function skillJob(page, skill, payload) {
  const appID = launchAppID(page.state);
  return runSkillJob({
    serverURL: page.state.boot?.server_url,
    appID,
    // The window's own process hands the launched app's secret to its front end alone.
    secret: appID ? await page.call('LaunchAppSecret') : '',
    skill,
    payload,
    fetchImpl: page.fetch,
  });
}
export { skillJob };

function restoreDialogID(page, message) {
  const id = trimText(page.state.modal?.appID) || launchAppID(page.state);
  if (!id) throw new Error(message);
  return id;
}

async function openRestoreDialog(page) {
  const id = requireLaunchID(page, 'Aplicativo sem id_app disponível para restaurar backup.');
  page.closeMenu();
  const backups = await page.call('ListBackups', id);
  page.state.modal = { kind: 'distributed-restore-backup', appID: id, backups: Array.isArray(backups) ? backups : [], selectedBackups: [] };
}

async function relistKeepingSelection(page, id) {
  const m = page.state.modal;
  if (m?.kind !== 'distributed-restore-backup') return;
  let backups;
  try {
    backups = await page.call('ListBackups', id);
  } catch {
    return;
  }
  m.backups = Array.isArray(backups) ? backups : [];
  const listed = new Set(m.backups.map((b) => b.name));
  m.selectedBackups = (m.selectedBackups || []).filter((n) => listed.has(n));
}

const STARTUP_CHANGED = { enable: 'Inicialização com o sistema ativada.', disable: 'Inicialização com o sistema desativada.' };

// The dialog shows the last answer, a failed job's record included; a failure
// without one leaves an empty state beside its text.
async function startupStatus(page, action) {
  const m = page.state.modal;
  if (m?.kind !== 'startup-windows') return;
  m.pending = true;
  m.error = '';
  try {
    const job = await skillJob(page, 'startup-windows', { action });
    m.status = job?.result && typeof job.result === 'object' ? job.result : {};
    if (STARTUP_CHANGED[action]) page.showToast(STARTUP_CHANGED[action]);
  } catch (err) {
    m.status = err && err.result && typeof err.result === 'object' ? err.result : {};
    m.error = page.failureText(err);
    throw err;
  } finally {
    m.pending = false;
  }
}

// A site typed without its scheme ("www.loja.com.br") is still the vendor's web page;
// any other scheme goes on as given, for the back end to refuse.
export function vendorSiteAddress(site) {
  const text = trimText(site);
  if (!text || isWebURL(text) || /^[a-z][a-z0-9+.-]*:(?!\d)/i.test(text)) return text;
  return `https://${text}`;
}

export const viewerActions = {
  'viewer-open-app-location': async (page) => {
    page.closeMenu();
    await page.call('OpenAppLocation', requireLaunchID(page, 'Aplicativo sem id_app disponível para abrir a pasta.'));
  },
  'viewer-create-shortcut': async (page) => {
    page.closeMenu();
    await page.call('CreateDesktopShortcut', requireLaunchID(page, 'Aplicativo sem id_app disponível para criar atalho.'));
    page.showToast('Atalho criado na área de trabalho.');
  },
  'distributed-create-shortcut': async (page) => {
    page.closeMenu();
    await page.call('CreateDesktopShortcut', String(page.state.boot?.launch_app_id ?? ''));
    page.showToast('Atalho criado na área de trabalho.');
  },
  'distributed-open-data-folder': async (page) => {
    page.closeMenu();
    await page.call('OpenDistributedDataFolder');
  },
  'viewer-create-backup': async (page) => {
    page.closeMenu();
    await backupFlow(page, launchAppID(page.state), 'Efetuar backup', BACKUP_DESCRIPTION, false);
  },
  'distributed-create-backup': async (page) => {
    page.closeMenu();
    await backupFlow(page, launchAppID(page.state), 'Efetuar backup', BACKUP_DESCRIPTION, true);
  },
  'viewer-restore-backup': openRestoreDialog,
  'distributed-restore-backup': openRestoreDialog,
  'distributed-refresh-restore-backups': openRestoreDialog,
  'distributed-open-backup-folder': async (page) => {
    await page.call('OpenBackupFolder', restoreDialogID(page, 'Aplicativo sem id_app disponível para abrir a pasta de backup.'));
    page.showToast('Pasta de backup aberta no gerenciador de arquivos.');
  },
  'distributed-confirm-restore-backup': async (page, el) => {
    const id = restoreDialogID(page, 'Aplicativo sem id_app disponível para restaurar backup.');
    if (!await page.confirm({ title: 'Restaurar backup', text: 'Restaurar este backup?', confirmLabel: 'Restaurar' })) return;
    await restoreFlow(page, id, el.dataset.name ?? '');
  },
  'distributed-delete-backup': async (page, el) => {
    const id = restoreDialogID(page, 'Aplicativo sem id_app disponível para apagar backup.');
    if (!await page.confirm({ title: 'Apagar backup', text: 'Apagar este backup?', confirmLabel: 'Apagar', danger: true })) return;
    await page.call('DeleteBackup', id, el.dataset.name ?? '');
    await openRestoreDialog(page);
    page.showToast('Backup apagado.');
  },
  'distributed-delete-selected-backups': async (page) => {
    const m = page.state.modal;
    const names = m?.selectedBackups || [];
    if (!names.length) return;
    const id = restoreDialogID(page, 'Aplicativo sem id_app disponível para apagar backup.');
    if (!await page.confirm({ title: 'Apagar backups', text: `Apagar ${names.length} backup(s) selecionado(s)?`, confirmLabel: 'Apagar', danger: true })) return;
    const ordered = (m.backups || []).map((b) => b.name).filter((n) => names.includes(n));
    try {
      for (const name of ordered.length === names.length ? ordered : names) {
        await page.call('DeleteBackup', id, name);
      }
    } catch (err) {
      // Those deleted before the failure leave the list; the rest stay ticked.
      await relistKeepingSelection(page, id);
      throw err;
    }
    await openRestoreDialog(page);
    page.showToast(names.length === 1 ? 'Backup apagado.' : 'Backups apagados.');
  },
  'distributed-about-quorvel': (page) => {
    page.closeMenu();
    page.state.modal = { kind: 'distributed-about' };
  },
  'distributed-vendor-info': (page) => {
    page.closeMenu();
    page.state.modal = { kind: 'distributed-vendor' };
  },
  'distributed-vendor-site': async (page) => {
    page.closeMenu();
    await page.call('OpenExternalURL', vendorSiteAddress(page.state.boot?.vendor_site_url));
  },
  'distributed-support-channel': async (page) => {
    page.closeMenu();
    const support = trimText(page.state.boot?.vendor_support);
    if (isWebURL(support)) {
      await page.call('OpenExternalURL', support);
    } else {
      page.state.modal = { kind: 'info', title: 'Canal de suporte', text: support || 'Nenhum canal de suporte informado.' };
    }
  },
  'open-task-scheduler': async (page) => {
    page.closeMenu();
    await skillJob(page, 'task-scheduler', { action: 'open_scheduler' });
    page.showToast('Tarefas agendadas abertas.');
  },
  'open-startup-windows': async (page) => {
    page.closeMenu();
    if (launchMode(page.state) !== 'distributed') {
      throw new Error('Iniciar com o sistema só aparece no executável distribuído do app. Ao executar direto pelo Quorvel, esta opção não fica disponível.');
    }
    page.state.modal = { kind: 'startup-windows', pending: true, status: {}, error: '' };
    await startupStatus(page, 'get_status');
  },
  'refresh-startup-windows': (page) => startupStatus(page, 'get_status'),
  'enable-startup-windows': (page) => startupStatus(page, 'enable'),
  'disable-startup-windows': (page) => startupStatus(page, 'disable'),
  'copy-internal-browser-artifact': async (page) => {
    const m = page.state.modal;
    if (m?.kind !== 'internal-browser-artifact') return;
    await page.call('CopyText', String(m.source ?? ''));
    page.showToast(`${trimText(m.title) || 'Conteúdo'} copiado.`);
  },
};
