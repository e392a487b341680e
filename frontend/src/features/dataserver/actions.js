// Actions of the data-server dialog, and the data-server branch of the per-app backup
// and restore flows, which go through the app's data API instead of a task page.
import { trimText } from '../../lib/escape.js';
import { launchAppID, launchMode } from '../../page/state.js';
import {
  clearPending, dataServerAddress, dataServerDialogAppID, markPending, takeStatus,
} from './state.js';

// A status call under way: the dialog shows it, takes the answer, or drops its marks.
async function statusCall(page, title, text, operation) {
  const m = page.state.modal;
  if (m?.kind !== 'data-server') return false;
  const id = dataServerDialogAppID(page.state);
  if (!id) return false;
  markPending(m, title, text);
  page.render();
  try {
    const answer = await page.call(operation, id);
    if (page.state.modal === m) takeStatus(page.state, answer);
  } catch (err) {
    clearPending(m);
    throw err;
  }
  return true;
}

// The lists that show the app's backups: the details screen's and the viewer's restore dialog.
async function refreshBackupLists(page, appID) {
  const s = page.state;
  if (s.view === 'details' && s.currentApp?.id === appID) {
    const list = await page.call('ListBackups', appID);
    s.backups = Array.isArray(list) ? list : [];
  }
  const m = s.modal;
  if (m?.kind === 'distributed-restore-backup' && trimText(m.appID) === appID) {
    const list = await page.call('ListBackups', appID);
    m.backups = Array.isArray(list) ? list : [];
    const names = new Set(m.backups.map((b) => b.name));
    m.selectedBackups = (m.selectedBackups || []).filter((n) => names.has(n));
  }
}

// The viewer's service, when the page has the viewer.
function reloadAppFrame(page) {
  page.services.reloadAppFrame?.(page);
}

export async function dataServerBackup(page, appID) {
  const made = await page.call('CreateDataServerBackup', appID);
  await refreshBackupLists(page, appID);
  page.render();
  const name = trimText(made?.name);
  page.showToast(name ? `Backup criado: ${name}` : 'Backup criado com sucesso.');
}

export async function dataServerRestore(page, appID, name) {
  await page.call('RestoreDataServerBackup', appID, name);
  await refreshBackupLists(page, appID);
  const mode = launchMode(page.state);
  // Every window of the app loads its page again, this one among them.
  if (page.bridge?.has?.('ReloadAppWindows')) await page.call('ReloadAppWindows', appID);
  else if (mode === 'app' || mode === 'distributed') reloadAppFrame(page);
  page.render();
  page.showToast('Backup restaurado com sucesso.');
}

export const dataServerActions = {
  'open-data-server': async (page) => {
    const s = page.state;
    const id = launchAppID(s) || trimText(s.currentApp?.id);
    if (!id) throw new Error('Aplicativo sem id_app disponível para configurar o servidor de dados.');
    page.closeMenu();
    s.modal = {
      kind: 'data-server',
      appID: id,
      pending: true,
      port: 0,
      status: { pending: true, pending_title: 'Verificando', pending_message: 'Consultando o estado do servidor de dados...' },
    };
    page.render();
    const m = s.modal;
    try {
      const answer = await page.call('GetDataServerStatus', id);
      if (s.modal === m) takeStatus(s, answer);
    } catch (err) {
      clearPending(m);
      throw err;
    }
  },
  'refresh-data-server-status': (page) => statusCall(page, 'Verificando', 'Atualizando o estado do servidor de dados...', 'GetDataServerStatus'),
  'start-data-server': async (page) => {
    if (await statusCall(page, 'Iniciando', 'Iniciando o servidor de dados local...', 'StartDataServer')) {
      page.showToast('Servidor de dados iniciado.');
    }
  },
  'stop-data-server': async (page) => {
    if (await statusCall(page, 'Parando', 'Parando o servidor de dados local...', 'StopDataServer')) {
      page.showToast('Servidor de dados parado.');
    }
  },
  'open-data-server-api-folder': async (page) => {
    const id = dataServerDialogAppID(page.state);
    if (!id) return;
    await page.call('OpenDataServerAPIFolder', id);
    page.showToast('Pasta do app aberta no gerenciador de arquivos.');
  },
  'copy-data-server-url': async (page) => {
    await page.call('CopyText', dataServerAddress(page.state.modal?.status));
    page.showToast('Endereço do app copiado.');
  },
};
