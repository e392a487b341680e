// The per-app backup and restore flows, through a task page in the apps' origin.
import { trimText } from '../lib/escape.js';
import { skillIsOn } from '../lib/catalog.js';

export const BACKUP_DESCRIPTION = 'O backup dos dados locais deste aplicativo será criado dentro desta janela interna.';

export async function backupFlow(shell, appID, title, description, distributed) {
  const id = trimText(appID);
  if (!id) throw new Error('Aplicativo sem id_app disponível para gerar backup.');
  if (skillIsOn(shell.state.appSkills, 'data_server') && shell.dataServerBackup) {
    await shell.dataServerBackup(id);
    return;
  }
  const address = distributed ? await shell.call('RunDistributedBackup') : await shell.call('RunIndexedDBBackup', id);
  shell.openTaskPage('backup', trimText(title) || 'Criar backup', address, trimText(description) || BACKUP_DESCRIPTION);
}

export async function restoreFlow(shell, appID, name) {
  const id = trimText(appID);
  if (!id) throw new Error('Aplicativo sem id_app disponível para restaurar backup.');
  if (!trimText(name)) throw new Error('Backup inválido.');
  if (skillIsOn(shell.state.appSkills, 'data_server') && shell.dataServerRestore) {
    await shell.dataServerRestore(id, name);
    return;
  }
  const address = await shell.call('RestoreBackup', id, name);
  shell.openTaskPage('restore', 'Restaurar backup', address, 'A restauração dos dados locais será feita dentro desta janela interna.');
}
