// Actions of the catalogue screens: list, skills, details, the skill picker, remote apps.
import { trimText } from '../../lib/escape.js';
import { copySkills, enabledSkillKeys } from '../../lib/catalog.js';
import { finalSlug } from '../../lib/slug.js';
import { emptyDraft } from './state.js';

// A window takes about a second to show: until then the same button opens no second one.
export const LAUNCH_SETTLE_MS = 1500;

async function launch(page, id) {
  await page.call('LaunchApp', id);
  await page.pause(LAUNCH_SETTLE_MS);
}

function skillsBase(state) {
  return state.appSkills && state.appSkills.length ? copySkills(state.appSkills) : copySkills(state.skillCatalog);
}

function resetPerApp(state) {
  state.appSkills = copySkills(state.skillCatalog);
  state.requirements = [];
  state.requirementDrafts = [];
  state.versions = [];
  state.backups = [];
}

// Ends a flow on the tab "dados" of the app with this id: the listed record, else the
// fallback; with neither, the app on screen (if any) is shown afresh.
export async function switchToApp(page, id, fallback = null) {
  const s = page.state;
  await page.refreshApps();
  const app = s.apps.find((a) => a.id === id) || fallback;
  if (app) {
    s.currentApp = app;
    s.draft = { id: app.id, name: app.name ?? '', description: app.description ?? '' };
  }
  if (!s.currentApp) return;
  s.view = 'details';
  s.tab = 'dados';
  s.requirements = [];
  s.requirementDrafts = [];
  s.versions = [];
  s.backups = [];
  s.importSource = '';
  s.importFile = '';
  await page.loadDetails();
}

export const catalogActions = {
  'refresh-apps': (page) => page.refreshApps(),
  'clear-app-filter': (page) => {
    page.state.appFilter = '';
  },
  'show-description': (page, el) => {
    const app = page.state.apps.find((a) => a.id === el.dataset.id);
    page.state.modal = { kind: 'description', text: trimText(app?.description) || 'Sem descrição breve' };
  },
  'launch-app': (page, el) => launch(page, el.dataset.id ?? ''),
  'launch-current-app': async (page) => {
    const app = page.state.currentApp;
    if (app) await launch(page, app.id);
  },
  'launch-from-modal': async (page, el) => {
    await page.call('LaunchApp', el.dataset.id ?? '');
    page.state.modal = null;
  },
  'open-skill-details': (page, el) => {
    const skill = page.state.skillCatalog.find((s) => s.key === el.dataset.key);
    if (!skill) return;
    page.closeMenu();
    page.state.modal = { kind: 'skill-details', skill: { ...skill } };
  },
  'open-details': async (page, el) => {
    const s = page.state;
    const app = s.apps.find((a) => a.id === el.dataset.id);
    if (!app) return;
    s.currentApp = app;
    s.draft = { id: app.id, name: app.name ?? '', description: app.description ?? '' };
    s.view = 'details';
    s.tab = 'dados';
    s.promptStage = 0;
    s.importSource = '';
    s.importFile = '';
    page.closeMenu();
    resetPerApp(s);
    s.generalGuidelines = '';
    await page.loadTab('dados');
  },
  'new-app-assisted': (page) => {
    const s = page.state;
    s.view = 'details';
    s.tab = 'dados';
    s.currentApp = null;
    s.draft = emptyDraft();
    resetPerApp(s);
    s.importSource = '';
    s.importFile = '';
    s.promptStage = 0;
    page.closeMenu();
  },
  'set-tab': async (page, el) => {
    page.state.tab = el.dataset.tab || 'dados';
    await page.loadTab(page.state.tab);
  },
  'save-app': async (page) => {
    const s = page.state;
    const keys = enabledSkillKeys(s.appSkills);
    if (s.currentApp) {
      const id = s.currentApp.id;
      await page.call('UpdateApp', id, s.draft.name, s.draft.description);
      await page.call('SetAppSkills', id, keys);
      await page.refreshApps();
      const listed = s.apps.find((a) => a.id === id);
      if (listed) s.currentApp = listed;
      await page.loadDetails();
      s.modal = { kind: 'save-success', title: 'App atualizado', message: 'As informações do app foram atualizadas com sucesso.', appID: id, canLaunch: true };
      return;
    }
    const created = await page.call('CreateApp', s.draft.name, s.draft.id, s.draft.description);
    const id = created?.id ?? s.draft.id;
    await page.call('SetAppSkills', id, keys);
    await page.refreshApps();
    s.currentApp = s.apps.find((a) => a.id === id) || created || { id, name: s.draft.name, description: s.draft.description, is_remote: false };
    s.draft = { id: s.currentApp.id, name: s.currentApp.name ?? '', description: s.currentApp.description ?? '' };
    s.view = 'details';
    s.tab = 'ia';
    await page.loadDetails();
    s.modal = { kind: 'save-success', title: 'App criado', message: 'Os dados iniciais do app foram salvos. Você já pode seguir para o Assistente de IA.', appID: id, canLaunch: false };
  },
  'delete-current-app': async (page) => {
    const s = page.state;
    if (!s.currentApp) return;
    const app = s.currentApp;
    const yes = await page.confirm({
      title: 'Excluir app', text: 'Excluir este app e todos os arquivos, versões e backups dele?', confirmLabel: 'Excluir', danger: true,
    });
    if (!yes || s.currentApp !== app) return;
    await page.call('DeleteApp', app.id);
    s.modal = null;
    page.closeMenu();
    s.currentApp = null;
    s.draft = emptyDraft();
    resetPerApp(s);
    s.view = 'list';
    s.tab = 'dados';
    await page.refreshApps();
    page.showToast('App excluído com sucesso.');
  },
  'open-select-skills': (page) => {
    page.closeMenu();
    page.state.modal = { kind: 'select-skills', skills: skillsBase(page.state), filter: '' };
  },
  'clear-skill-filter': (page) => {
    if (page.state.modal?.kind !== 'select-skills') return;
    page.state.modal.filter = '';
  },
  'confirm-select-skills': async (page) => {
    const s = page.state;
    const m = s.modal;
    if (m?.kind !== 'select-skills') return;
    if (s.currentApp) await page.call('SetAppSkills', s.currentApp.id, enabledSkillKeys(m.skills));
    s.appSkills = m.skills;
    s.modal = null;
    page.showToast(s.currentApp ? 'Habilidades atualizadas e salvas.' : 'Habilidades atualizadas. Clique em Salvar para persistir.');
  },
  'remove-selected-skill': async (page, el) => {
    const s = page.state;
    const skills = skillsBase(s);
    const entry = skills.find((k) => k.key === el.dataset.key);
    if (entry) entry.enabled = false;
    if (s.currentApp) await page.call('SetAppSkills', s.currentApp.id, enabledSkillKeys(skills));
    s.appSkills = skills;
    page.showToast(s.currentApp ? 'Habilidade removida e salva.' : 'Habilidade removida. Clique em Salvar para persistir.');
  },
  'create-shortcut': async (page) => {
    const app = page.state.currentApp;
    if (!app) return;
    await page.call('CreateDesktopShortcut', app.id);
    page.showToast('Atalho criado na área de trabalho.');
  },
  'open-app-location': async (page) => {
    const app = page.state.currentApp;
    page.closeMenu();
    if (app) await page.call('OpenAppLocation', app.id);
  },
  'new-app-remote': (page) => {
    page.closeMenu();
    page.state.modal = { kind: 'remote-app', name: '', appID: '', url: '', description: '' };
  },
  'confirm-remote-app': async (page) => {
    const s = page.state;
    const m = s.modal;
    if (m?.kind !== 'remote-app') return;
    const name = trimText(m.name);
    if (!name) throw new Error('Informe o nome do aplicativo.');
    const id = finalSlug(m.appID);
    if (!id) throw new Error('Informe um id_app válido para o aplicativo.');
    const description = trimText(m.description);
    const url = trimText(m.url);
    if (!url) throw new Error('Informe a URL do app remoto.');
    const record = await page.call('CreateRemoteApp', name, id, description, url);
    const recordID = record?.id ?? id;
    await switchToApp(page, recordID, record || { id: recordID, name, description, is_remote: true });
    s.modal = { kind: 'save-success', title: 'App remoto adicionado', message: 'O app remoto foi cadastrado e já pode ser aberto pelo Quorvel.', appID: recordID, canLaunch: true };
  },
  'open-internal-browser': async (page) => {
    page.closeMenu();
    await page.call('OpenInternalBrowserWindow');
    page.showToast('Navegador Interno aberto.');
  },
};
