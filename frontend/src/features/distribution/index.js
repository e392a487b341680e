// The distribution view of the manager: vendor options, delivery choices and the build.
import { distributionActions } from './actions.js';
import { distributionFields } from './fields.js';
import { distributionState } from './state.js';
import { distributionCard, distributionOverlay, renderDistributionView } from './view.js';

// A new result lies below the buttons, often past the window's lower edge: it is brought
// into view once.
function showNewResult(page) {
  const s = page.state;
  if (s.distributionResultShown || s.view !== 'distribution') return;
  const el = page.container.querySelector('.dist-result');
  if (!el) return;
  s.distributionResultShown = true;
  el.scrollIntoView?.({ block: 'nearest' });
}

export const distributionFeature = {
  afterRender: showNewResult,
  state: distributionState,
  actions: distributionActions,
  fields: distributionFields,
  views: { distribution: renderDistributionView },
  dialogs: { 'distribution-overlay': distributionOverlay },
  services: { distributionCard },
};
