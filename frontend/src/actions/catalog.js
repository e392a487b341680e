// Actions of the catalogue screens: list, skills, details, the skill picker, remote apps.
import { trimText } from '../lib/escape.js';
import { copySkills, enabledSkillKeys } from '../lib/catalog.js';
import { finalSlug } from '../lib/slug.js';
import { emptyDraft } from '../state.js';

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

export const catalogActions = {
  'refresh-apps': async (shell) => {
    await shell.refreshApps();
    shell.renderShell();
  },
  'clear-app-filter': (shell) => {
    shell.state.appFilter = '';
    shell.renderShell();
  },
  'show-description': (shell, el) => {
    const app = shell.state.apps.find((a) => a.id === el.dataset.id);
    shell.state.modal = { kind: 'description', text: trimText(app?.description) || 'Sem descrição breve' };
    shell.renderShell();
  },
  'launch-app': (shell, el) => shell.call('LaunchApp', el.dataset.id ?? ''),
  'launch-current-app': async (shell) => {
    const app = shell.state.currentApp;
    if (app) await shell.call('LaunchApp', app.id);
  },
  'launch-from-modal': async (shell, el) => {
    await shell.call('LaunchApp', el.dataset.id ?? '');
    shell.state.modal = null;
    shell.renderShell();
  },
  'open-skill-details': (shell, el) => {
    const skill = shell.state.skillCatalog.find((s) => s.key === el.dataset.key);
    if (!skill) return;
    shell.closeMenu();
    shell.state.modal = { kind: 'skill-details', skill: { ...skill } };
    shell.renderShell();
  },
  'open-details': async (shell, el) => {
    const s = shell.state;
    const app = s.apps.find((a) => a.id === el.dataset.id);
    if (!app) return;
    s.currentApp = app;
    s.draft = { id: app.id, name: app.name ?? '', description: app.description ?? '' };
    s.view = 'details';
    s.tab = 'dados';
    s.promptStage = 0;
    s.importSource = '';
    s.importFile = '';
    shell.closeMenu();
    resetPerApp(s);
    s.generalGuidelines = '';
    await shell.loadTab('dados');
    shell.renderShell();
  },
  'new-app-assisted': (shell) => {
    const s = shell.state;
    s.view = 'details';
    s.tab = 'dados';
    s.currentApp = null;
    s.draft = emptyDraft();
    resetPerApp(s);
    s.importSource = '';
    s.importFile = '';
    s.promptStage = 0;
    shell.closeMenu();
    shell.renderShell();
  },
  'set-tab': async (shell, el) => {
    shell.state.tab = el.dataset.tab || 'dados';
    await shell.loadTab(shell.state.tab);
    shell.renderShell();
  },
  'save-app': async (shell) => {
    const s = shell.state;
    const keys = enabledSkillKeys(s.appSkills);
    if (s.currentApp) {
      const id = s.currentApp.id;
      await shell.call('UpdateApp', id, s.draft.name, s.draft.description);
      await shell.call('SetAppSkills', id, keys);
      await shell.refreshApps();
      const listed = s.apps.find((a) => a.id === id);
      if (listed) s.currentApp = listed;
      await shell.loadDetails();
      s.modal = { kind: 'save-success', title: 'App atualizado', message: 'As informações do app foram atualizadas com sucesso.', appID: id, canLaunch: true };
      shell.renderShell();
      return;
    }
    const created = await shell.call('CreateApp', s.draft.name, s.draft.id, s.draft.description);
    const id = created?.id ?? s.draft.id;
    await shell.call('SetAppSkills', id, keys);
    await shell.refreshApps();
    s.currentApp = s.apps.find((a) => a.id === id) || created || { id, name: s.draft.name, description: s.draft.description, is_remote: false };
    s.draft = { id: s.currentApp.id, name: s.currentApp.name ?? '', description: s.currentApp.description ?? '' };
    s.view = 'details';
    s.tab = 'ia';
    await shell.loadDetails();
    s.modal = { kind: 'save-success', title: 'App criado', message: 'Os dados iniciais do app foram salvos. Você já pode seguir para o Assistente de IA.', appID: id, canLaunch: false };
    shell.renderShell();
  },
  'delete-current-app': async (shell) => {
    const s = shell.state;
    if (!s.currentApp) return;
    if (!shell.confirm('Excluir este app e todos os arquivos, versões e backups dele?')) return;
    await shell.call('DeleteApp', s.currentApp.id);
    s.modal = null;
    shell.closeMenu();
    s.currentApp = null;
    s.draft = emptyDraft();
    resetPerApp(s);
    s.view = 'list';
    s.tab = 'dados';
    await shell.refreshApps();
    shell.renderShell();
    shell.showToast('App excluído com sucesso.');
  },
  'open-select-skills': (shell) => {
    shell.closeMenu();
    shell.state.modal = { kind: 'select-skills', skills: skillsBase(shell.state), filter: '' };
    shell.renderShell();
  },
  'clear-skill-filter': (shell) => {
    if (shell.state.modal?.kind !== 'select-skills') return;
    shell.state.modal.filter = '';
    shell.renderShell();
  },
  'confirm-select-skills': async (shell) => {
    const s = shell.state;
    const m = s.modal;
    if (m?.kind !== 'select-skills') return;
    if (s.currentApp) await shell.call('SetAppSkills', s.currentApp.id, enabledSkillKeys(m.skills));
    s.appSkills = m.skills;
    s.modal = null;
    shell.renderShell();
    shell.showToast(s.currentApp ? 'Habilidades atualizadas e salvas.' : 'Habilidades atualizadas. Clique em Salvar para persistir.');
  },
  'remove-selected-skill': async (shell, el) => {
    const s = shell.state;
    const skills = skillsBase(s);
    const entry = skills.find((k) => k.key === el.dataset.key);
    if (entry) entry.enabled = false;
    if (s.currentApp) await shell.call('SetAppSkills', s.currentApp.id, enabledSkillKeys(skills));
    s.appSkills = skills;
    shell.renderShell();
    shell.showToast(s.currentApp ? 'Habilidade removida e salva.' : 'Habilidade removida. Clique em Salvar para persistir.');
  },
  'create-shortcut': async (shell) => {
    const app = shell.state.currentApp;
    if (!app) return;
    await shell.call('CreateDesktopShortcut', app.id);
    shell.showToast('Atalho criado na área de trabalho.');
  },
  'open-app-location': async (shell) => {
    const app = shell.state.currentApp;
    shell.closeMenu();
    if (!app) {
      shell.renderShell();
      return;
    }
    await shell.call('OpenAppLocation', app.id);
  },
  'open-distribution-view': (shell) => {
    const s = shell.state;
    s.distributionResult = null;
    s.distributionOptions = { ...(s.boot?.distribution_defaults || {}) };
    s.view = 'distribution';
    shell.renderShell();
  },
  'new-app-remote': (shell) => {
    shell.closeMenu();
    shell.state.modal = { kind: 'remote-app', name: '', appID: '', url: '', description: '' };
    shell.renderShell();
  },
  'confirm-remote-app': async (shell) => {
    const s = shell.state;
    const m = s.modal;
    if (m?.kind !== 'remote-app') return;
    const name = trimText(m.name);
    if (!name) throw new Error('Informe o nome do aplicativo.');
    const id = finalSlug(m.appID);
    if (!id) throw new Error('Informe um id_app válido para o aplicativo.');
    const description = trimText(m.description);
    const url = trimText(m.url);
    if (!url) throw new Error('Informe a URL do app remoto.');
    const record = await shell.call('CreateRemoteApp', name, id, description, url);
    await shell.refreshApps();
    const recordID = record?.id ?? id;
    s.currentApp = s.apps.find((a) => a.id === recordID) || record || { id: recordID, name, description, is_remote: true };
    s.draft = { id: s.currentApp.id, name: s.currentApp.name ?? '', description: s.currentApp.description ?? '' };
    s.view = 'details';
    s.tab = 'dados';
    s.requirements = [];
    s.requirementDrafts = [];
    s.versions = [];
    s.backups = [];
    s.importSource = '';
    s.importFile = '';
    await shell.loadDetails();
    s.modal = { kind: 'save-success', title: 'App remoto adicionado', message: 'O app remoto foi cadastrado e já pode ser aberto pelo Quorvel.', appID: recordID, canLaunch: true };
    shell.renderShell();
  },
  'open-internal-browser': async (shell) => {
    shell.closeMenu();
    shell.renderShell();
    await shell.call('OpenInternalBrowserWindow');
    shell.showToast('Navegador Interno aberto.');
  },
};
