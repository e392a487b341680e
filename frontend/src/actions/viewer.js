// Menu actions of the app viewer and the distributed viewer.
import { trimText } from '../lib/escape.js';
import { runSkillJob } from '../lib/skill_client.js';
import { isWebURL } from '../lib/origin.js';
import { launchAppID, launchMode } from '../state.js';
import { BACKUP_DESCRIPTION, backupFlow, restoreFlow } from './flows.js';

function requireLaunchID(shell, message) {
  const id = launchAppID(shell.state);
  if (!id) throw new Error(message);
  return id;
}

function skillJob(shell, skill, payload) {
  return runSkillJob({
    serverURL: shell.state.boot?.server_url,
    appID: launchAppID(shell.state),
    skill,
    payload,
    fetchImpl: shell.fetch,
  });
}
export { skillJob };

function restoreDialogID(shell, message) {
  const id = trimText(shell.state.modal?.appID) || launchAppID(shell.state);
  if (!id) throw new Error(message);
  return id;
}

async function openRestoreDialog(shell) {
  const id = requireLaunchID(shell, 'Aplicativo sem id_app disponível para restaurar backup.');
  shell.closeMenu();
  const backups = await shell.call('ListBackups', id);
  shell.state.modal = { kind: 'distributed-restore-backup', appID: id, backups: Array.isArray(backups) ? backups : [], selectedBackups: [] };
  shell.renderShell();
}

async function startupStatus(shell, action) {
  const m = shell.state.modal;
  if (m?.kind !== 'startup-windows') return;
  m.pending = true;
  m.error = '';
  shell.renderShell();
  try {
    const job = await skillJob(shell, 'startup-windows', { action });
    m.status = job?.result ?? {};
    if (action !== 'get_status' && job?.message) shell.showToast(job.message);
  } catch (err) {
    if (err && err.result && typeof err.result === 'object') m.status = err.result;
    m.error = shell.failureText(err);
    throw err;
  } finally {
    m.pending = false;
    if (shell.state.modal === m) shell.renderShell();
  }
}

export const viewerActions = {
  'viewer-open-app-location': async (shell) => {
    shell.closeMenu();
    shell.showMenuChange();
    await shell.call('OpenAppLocation', requireLaunchID(shell, 'Aplicativo sem id_app disponível para abrir a pasta.'));
  },
  'viewer-create-shortcut': async (shell) => {
    shell.closeMenu();
    shell.showMenuChange();
    await shell.call('CreateDesktopShortcut', requireLaunchID(shell, 'Aplicativo sem id_app disponível para criar atalho.'));
    shell.showToast('Atalho criado na área de trabalho.');
  },
  'distributed-create-shortcut': async (shell) => {
    shell.closeMenu();
    shell.showMenuChange();
    await shell.call('CreateDesktopShortcut', String(shell.state.boot?.launch_app_id ?? ''));
    shell.showToast('Atalho criado na área de trabalho.');
  },
  'distributed-open-data-folder': async (shell) => {
    shell.closeMenu();
    shell.showMenuChange();
    await shell.call('OpenDistributedDataFolder');
  },
  'viewer-create-backup': async (shell) => {
    shell.closeMenu();
    shell.showMenuChange();
    await backupFlow(shell, launchAppID(shell.state), 'Efetuar backup', BACKUP_DESCRIPTION, false);
  },
  'distributed-create-backup': async (shell) => {
    shell.closeMenu();
    shell.showMenuChange();
    await backupFlow(shell, launchAppID(shell.state), 'Efetuar backup', BACKUP_DESCRIPTION, true);
  },
  'viewer-restore-backup': openRestoreDialog,
  'distributed-restore-backup': openRestoreDialog,
  'distributed-refresh-restore-backups': openRestoreDialog,
  'distributed-open-backup-folder': async (shell) => {
    await shell.call('OpenBackupFolder', restoreDialogID(shell, 'Aplicativo sem id_app disponível para abrir a pasta de backup.'));
    shell.showToast('Pasta de backup aberta no Explorer.');
  },
  'distributed-confirm-restore-backup': async (shell, el) => {
    const id = restoreDialogID(shell, 'Aplicativo sem id_app disponível para restaurar backup.');
    if (!shell.confirm('Restaurar este backup?')) return;
    await restoreFlow(shell, id, el.dataset.name ?? '');
  },
  'distributed-delete-backup': async (shell, el) => {
    const id = restoreDialogID(shell, 'Aplicativo sem id_app disponível para apagar backup.');
    if (!shell.confirm('Apagar este backup?')) return;
    await shell.call('DeleteBackup', id, el.dataset.name ?? '');
    await openRestoreDialog(shell);
    shell.showToast('Backup apagado.');
  },
  'distributed-delete-selected-backups': async (shell) => {
    const m = shell.state.modal;
    const names = m?.selectedBackups || [];
    if (!names.length) return;
    const id = restoreDialogID(shell, 'Aplicativo sem id_app disponível para apagar backup.');
    if (!shell.confirm(`Apagar ${names.length} backup(s) selecionado(s)?`)) return;
    const ordered = (m.backups || []).map((b) => b.name).filter((n) => names.includes(n));
    for (const name of ordered.length === names.length ? ordered : names) {
      await shell.call('DeleteBackup', id, name);
    }
    await openRestoreDialog(shell);
    shell.showToast(names.length === 1 ? 'Backup apagado.' : 'Backups apagados.');
  },
  'distributed-about-quorvel': (shell) => {
    shell.closeMenu();
    shell.state.modal = { kind: 'distributed-about' };
    shell.renderShell();
  },
  'distributed-vendor-info': (shell) => {
    shell.closeMenu();
    shell.state.modal = { kind: 'distributed-vendor' };
    shell.renderShell();
  },
  'distributed-vendor-site': async (shell) => {
    shell.closeMenu();
    await shell.call('OpenExternalURL', String(shell.state.boot?.vendor_site_url ?? ''));
    shell.renderShell();
  },
  'distributed-support-channel': async (shell) => {
    shell.closeMenu();
    const support = trimText(shell.state.boot?.vendor_support);
    if (isWebURL(support)) {
      await shell.call('OpenExternalURL', support);
    } else {
      shell.state.modal = { kind: 'info', title: 'Canal de suporte', text: support || 'Nenhum canal de suporte informado.' };
    }
    shell.renderShell();
  },
  'open-task-scheduler': async (shell) => {
    shell.closeMenu();
    shell.showMenuChange();
    await skillJob(shell, 'task-scheduler', { action: 'open_scheduler' });
    shell.renderShell();
    shell.showToast('Agendador de Tarefas aberto.');
  },
  'open-startup-windows': async (shell) => {
    shell.closeMenu();
    if (launchMode(shell.state) !== 'distributed') {
      throw new Error('Inicializar com o Windows só aparece no EXE distribuído do app. Ao executar direto pelo Quorvel, esta opção não fica disponível.');
    }
    shell.state.modal = { kind: 'startup-windows', pending: true, status: {}, error: '' };
    shell.renderShell();
    await startupStatus(shell, 'get_status');
  },
  'refresh-startup-windows': (shell) => startupStatus(shell, 'get_status'),
  'enable-startup-windows': (shell) => startupStatus(shell, 'enable'),
  'disable-startup-windows': (shell) => startupStatus(shell, 'disable'),
  'copy-internal-browser-artifact': async (shell) => {
    const m = shell.state.modal;
    if (m?.kind !== 'internal-browser-artifact') return;
    await shell.call('CopyText', String(m.source ?? ''));
    shell.showToast(`${trimText(m.title) || 'Conteúdo'} copiado.`);
  },
};

export function viewerFields(shell, event) {
  const el = event.target;
  const m = shell.state.modal;
  if (event.type !== 'change' || !(el instanceof Element) || m?.kind !== 'distributed-restore-backup') return false;
  if (el.id === 'distributedRestoreSelectAll') {
    m.selectedBackups = el.checked ? (m.backups || []).map((b) => b.name) : [];
    shell.renderShell();
    return true;
  }
  if (el.matches('[data-backup-select]')) {
    const name = el.dataset.backupSelect;
    const set = new Set(m.selectedBackups || []);
    if (el.checked) set.add(name);
    else set.delete(name);
    m.selectedBackups = [...set];
    shell.renderShell();
    return true;
  }
  return false;
}
