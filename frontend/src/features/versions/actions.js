// Actions of the versions and backup tabs, always on the app of the details screen.
import { trimText } from '../../lib/escape.js';
import { backupFlow, restoreFlow } from '../viewer/flows.js';

export const CURRENT_VERSION_TITLE = 'Versão atual';
export const EMPTY_PASTE_ERROR = 'Cole o código-fonte antes de aplicar a nova versão.';

function currentID(page) {
  const app = page.state.currentApp;
  if (!app) throw new Error('Nenhum aplicativo selecionado.');
  return app.id;
}

async function showSource(page, versionName, title) {
  const source = await page.call('GetVersionSource', currentID(page), versionName);
  page.closeMenu();
  page.state.modal = { kind: 'view-version-source', name: title, versionName, source: String(source ?? '') };
}

function openObservation(page, name) {
  const version = (page.state.versions || []).find((v) => v.name === name);
  page.closeMenu();
  page.state.modal = { kind: 'edit-version-observation', name, observation: String(version?.observation ?? '') };
}

export const versionActions = {
  'open-versions-folder': (page) => page.call('OpenVersionsFolder', currentID(page)),
  'view-current-version-source': (page) => showSource(page, '', CURRENT_VERSION_TITLE),
  'view-version-source': (page, el) => {
    const name = el.dataset.name ?? '';
    return showSource(page, name, name);
  },
  'open-paste-version-source': (page) => {
    page.closeMenu();
    page.state.modal = { kind: 'paste-version-source', source: '' };
  },
  'save-pasted-version-source': async (page) => {
    const m = page.state.modal;
    const source = trimText(m?.source);
    if (!source) throw new Error(EMPTY_PASTE_ERROR);
    await page.call('GenerateOrUpdateApp', currentID(page), source);
    page.closeModal();
    await page.loadDetails();
    page.showToast('Código-fonte aplicado na versão atual.');
  },
  'restore-version': async (page, el) => {
    const id = currentID(page);
    if (!await page.confirm({ title: 'Restaurar versão', text: 'Restaurar esta versão?', confirmLabel: 'Restaurar' })) return;
    await page.call('RestoreVersion', id, el.dataset.name ?? '');
    await page.loadDetails();
    page.showToast('Versão restaurada com sucesso.');
  },
  'delete-version': async (page, el) => {
    const id = currentID(page);
    if (!await page.confirm({ title: 'Apagar versão', text: 'Apagar esta versão?', confirmLabel: 'Apagar', danger: true })) return;
    page.closeMenu();
    await page.call('DeleteVersion', id, el.dataset.name ?? '');
    await page.loadDetails();
    page.showToast('Versão apagada.');
  },
  'open-version-observation': (page, el) => openObservation(page, el.dataset.name ?? ''),
  'save-version-observation': async (page) => {
    const m = page.state.modal;
    if (m?.kind !== 'edit-version-observation') return;
    await page.call('SetVersionObservation', currentID(page), trimText(m.name), String(m.observation ?? ''));
    page.closeModal();
    await page.loadDetails();
    page.showToast('Observação da versão salva.');
  },
  'copy-version-source': async (page) => {
    const m = page.state.modal;
    if (m?.kind !== 'view-version-source') return;
    await page.call('CopyText', String(m.source ?? ''));
    page.showToast('Código-fonte copiado.');
  },
  'save-version-source-file': async (page) => {
    const m = page.state.modal;
    if (m?.kind !== 'view-version-source') return;
    const path = trimText(await page.call('SaveVersionSourceAs', currentID(page), String(m.versionName ?? '')));
    if (path) page.showToast(`Código-fonte salvo em: ${path}`);
  },
};

export const backupActions = {
  'open-backup-folder': (page) => page.call('OpenBackupFolder', currentID(page)),
  'refresh-backups': (page) => page.loadDetails(),
  'create-backup': (page) => backupFlow(page, page.state.currentApp?.id, 'Criar backup',
    'O backup será criado dentro desta janela interna. Quando terminar, a lista será atualizada automaticamente.', false),
  'restore-backup': async (page, el) => {
    const id = currentID(page);
    if (!await page.confirm({ title: 'Restaurar backup', text: 'Restaurar este backup?', confirmLabel: 'Restaurar' })) return;
    await restoreFlow(page, id, el.dataset.name ?? '');
  },
  'delete-backup': async (page, el) => {
    const id = currentID(page);
    if (!await page.confirm({ title: 'Apagar backup', text: 'Apagar este backup?', confirmLabel: 'Apagar', danger: true })) return;
    await page.call('DeleteBackup', id, el.dataset.name ?? '');
    await page.loadDetails();
  },
};
