// The per-app backup and restore flows, through a task page in the apps' origin.
import { trimText } from '../../lib/escape.js';
import { DATA_SERVER_SKILL, skillIsOn } from '../../lib/catalog.js';

export const BACKUP_DESCRIPTION = 'O backup dos dados locais deste aplicativo será criado dentro desta janela interna.';

export async function backupFlow(page, appID, title, description, distributed) {
  const id = trimText(appID);
  if (!id) throw new Error('Aplicativo sem id_app disponível para gerar backup.');
  if (skillIsOn(page.state.appSkills, DATA_SERVER_SKILL) && page.services.dataServerBackup) {
    await page.services.dataServerBackup(page, id);
    return;
  }
  const address = distributed ? await page.call('RunDistributedBackup') : await page.call('RunIndexedDBBackup', id);
  page.openTaskPage('backup', trimText(title) || 'Criar backup', address, trimText(description) || BACKUP_DESCRIPTION);
}

export async function restoreFlow(page, appID, name) {
  const id = trimText(appID);
  if (!id) throw new Error('Aplicativo sem id_app disponível para restaurar backup.');
  if (!trimText(name)) throw new Error('Backup inválido.');
  if (skillIsOn(page.state.appSkills, DATA_SERVER_SKILL) && page.services.dataServerRestore) {
    await page.services.dataServerRestore(page, id, name);
    return;
  }
  const address = await page.call('RestoreBackup', id, name);
  page.openTaskPage('restore', 'Restaurar backup', address, 'A restauração dos dados locais será feita dentro desta janela interna.');
}
