// The distribution view's actions: opening it, the build and its side buttons.
import { proposedOptions, rememberDefaults, sentOptions } from './state.js';

export const WHITE_LABEL_INFO = 'A distribuição White Label remove a logo do Quorvel do executável gerado para distribuição e remove também os itens do menubar Sobre que fazem referência ao sistema Quorvel. É voltada para desenvolvedores que querem distribuir seus aplicativos sem referência direta da plataforma de desenvolvimento.';

export const distributionActions = {
  'open-distribution-view': (page) => {
    const s = page.state;
    if (!s.currentApp) return;
    page.closeMenu();
    s.distributionResult = null;
    s.distributionOptions = proposedOptions(s.boot);
    s.view = 'distribution';
  },
  'close-distribution-view': (page) => {
    page.state.view = 'details';
  },
  'show-white-label-info': (page) => {
    page.state.modal = { kind: 'info', title: 'Distribuição White Label', text: WHITE_LABEL_INFO };
  },
  'open-distribution-app-location': async (page) => {
    const app = page.state.currentApp;
    if (app) await page.call('OpenAppLocation', app.id);
  },
  'generate-distribution': async (page) => {
    const s = page.state;
    const app = s.currentApp;
    // The busy dialog covers the button; a second start through the keyboard waits too.
    if (!app || s.generatingDistribution) return;
    const sent = sentOptions(s.distributionOptions);
    s.generatingDistribution = true;
    page.render();
    try {
      const result = await page.call('GenerateDistributionWithOptions', app.id, sent);
      s.distributionResult = result && typeof result === 'object' ? result : {};
      rememberDefaults(s.boot, sent);
      s.distributionResultShown = false;
      page.showToast('Distribuição gerada.');
    } finally {
      s.generatingDistribution = false;
    }
  },
};
