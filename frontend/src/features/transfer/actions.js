// Bringing apps in, copying them, their logo, and the backup and restore of everything.
import { trimText } from '../../lib/escape.js';
import { lastPathPart, nameFromFile } from '../../lib/file_name.js';
import { finalSlug } from '../../lib/slug.js';
import { switchToApp } from '../catalog/actions.js';

export const IMPORT_BACKUP_TITLE = 'Concluir importação do backup';
export const IMPORT_INTO_BACKUP_TITLE = 'Restaurar dados do backup importado';

async function finishImport(page, result) {
  await switchToApp(page, trimText(result?.app_id));
  const restore = trimText(result?.restore_url);
  if (restore) {
    page.openTaskPage('restore', IMPORT_BACKUP_TITLE, restore,
      'O app foi instalado. Agora os dados salvos no backup serão restaurados dentro desta janela interna.');
    return;
  }
  page.state.modal = {
    kind: 'save-success',
    title: 'App importado',
    message: 'O arquivo selecionado foi importado e o app já está pronto para abrir.',
    appID: trimText(result?.app_id),
    canLaunch: true,
  };
}

function modalOf(page, kind) {
  const m = page.state.modal;
  return m?.kind === kind ? m : null;
}

// Marks a dialog's work as running until it settles; a failure gives the dialog back.
async function running(page, m, work) {
  m.running = true;
  try {
    return await work();
  } finally {
    m.running = false;
  }
}

export const transferActions = {
  'new-app-import': async (page) => {
    page.closeMenu();
    const path = trimText(await page.call('SelectImportFile'));
    if (!path) return;
    const preview = (await page.call('InspectImportFile', path)) || {};
    if (preview.needs_confirmation !== true) {
      const result = await page.call('ImportNewAppFile', path, preview.name ?? '', preview.app_id ?? '', preview.description ?? '');
      await finishImport(page, result);
      return;
    }
    page.state.modal = {
      kind: 'import-app',
      path,
      sourceKind: trimText(preview.source_kind),
      message: trimText(preview.message),
      name: trimText(preview.name) || nameFromFile(path),
      appID: trimText(preview.app_id),
      description: trimText(preview.description),
    };
  },
  'confirm-import-app': async (page) => {
    const m = modalOf(page, 'import-app');
    if (!m) return;
    const name = trimText(m.name);
    if (!name) throw new Error('Informe o nome do aplicativo.');
    const id = finalSlug(m.appID);
    if (!id) throw new Error('Informe um id_app válido para o aplicativo.');
    const result = await page.call('ImportNewAppFile', m.path, name, id, trimText(m.description));
    await finishImport(page, result);
  },
  'import-version-file': async (page) => {
    const s = page.state;
    const app = s.currentApp;
    if (!app) return;
    const path = trimText(await page.call('SelectImportFile'));
    if (!path) return;
    const yes = await page.confirm({
      title: 'Importar arquivo', text: 'Importar este arquivo e sobrescrever a versão atual do app?', confirmLabel: 'Importar',
    });
    if (!yes) return;
    const result = await page.call('ImportFileIntoApp', app.id, path);
    await page.refreshApps();
    const listed = s.apps.find((a) => a.id === app.id);
    if (listed && s.currentApp?.id === app.id) {
      s.currentApp = listed;
      s.draft = { id: listed.id, name: listed.name ?? '', description: listed.description ?? '' };
    }
    await page.loadDetails();
    const restore = trimText(result?.restore_url);
    if (restore) {
      page.openTaskPage('restore', IMPORT_INTO_BACKUP_TITLE, restore,
        'O conteúdo do app já foi substituído. Agora os dados do backup serão restaurados dentro desta janela interna.');
      return;
    }
    page.showToast('Versão atual sobrescrita com o arquivo selecionado.');
  },
  'open-duplicate-app': (page) => {
    const app = page.state.currentApp;
    if (!app) return;
    page.closeMenu();
    page.state.modal = {
      kind: 'duplicate-app',
      sourceID: app.id,
      sourceName: app.name ?? '',
      name: `${app.name ?? ''} - cópia`,
      appID: finalSlug(`${app.id}-copia`),
    };
  },
  'confirm-duplicate-app': async (page) => {
    const m = modalOf(page, 'duplicate-app');
    if (!m) return;
    const source = trimText(m.sourceID);
    const name = trimText(m.name);
    if (!name) throw new Error('Informe o nome do novo aplicativo.');
    const id = finalSlug(m.appID);
    if (!id) throw new Error('Informe um id_app válido para o novo aplicativo.');
    const created = await page.call('DuplicateApp', source, name, id);
    if (page.state.modal === m) page.state.modal = null;
    await switchToApp(page, trimText(created?.id) || id, created && typeof created === 'object' ? created : null);
    page.showToast('App duplicado com sucesso.');
  },
  'configure-app-logo': async (page) => {
    const app = page.state.currentApp;
    if (!app) return;
    const written = trimText(await page.call('ConfigureAppLogo', app.id));
    if (!written) return;
    page.state.logoNonce = Date.now();
    page.showToast('Logo atualizada. Arquivos logo.png e logo.ico salvos na pasta do app.');
  },
  'general-create-backup': (page) => {
    page.closeMenu();
    page.state.modal = { kind: 'general-backup-intro', running: false };
  },
  'confirm-general-backup': async (page) => {
    const m = modalOf(page, 'general-backup-intro');
    if (!m || m.running) return;
    const path = trimText(await running(page, m, () => page.call('RunGeneralBackup')));
    if (page.state.modal === m) page.state.modal = null;
    const name = lastPathPart(path);
    page.showToast(name ? `Backup geral criado: ${name}` : 'Backup geral criado com sucesso.');
  },
  'general-restore-backup': async (page) => {
    page.closeMenu();
    const path = trimText(await page.call('SelectGeneralBackupFile'));
    if (!path) return;
    page.state.modal = { kind: 'general-restore-options', path, mode: 'replace', running: false };
  },
  'confirm-general-restore': async (page) => {
    const s = page.state;
    const m = modalOf(page, 'general-restore-options');
    if (!m || m.running) return;
    const report = await running(page, m, () => page.call('RestoreGeneralBackup', m.path, m.mode));
    if (s.modal === m) s.modal = null;
    const shown = s.view === 'details' ? s.currentApp : null;
    await page.refreshApps();
    const listed = shown ? s.apps.find((a) => a.id === shown.id) : null;
    if (listed) {
      // Only "add-missing" leaves an existing app alone; otherwise the form shows what the
      // backup wrote, or a later "Salvar" would put the edited values back over it.
      if (m.mode !== 'add-missing' && s.currentApp?.id === listed.id) {
        s.draft = { id: listed.id, name: listed.name ?? '', description: listed.description ?? '' };
      }
      await page.loadDetails();
    } else {
      s.currentApp = null;
      s.view = 'list';
      s.tab = 'dados';
    }
    page.showToast(trimText(report?.message) || 'Backup geral restaurado com sucesso.');
  },
};
