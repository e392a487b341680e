// The distribution view of the manager: vendor options, delivery choices and the build.
import { distributionActions } from './actions.js';
import { distributionFields } from './fields.js';
import { distributionState } from './state.js';
import { distributionCard, distributionOverlay, renderDistributionView } from './view.js';

export const distributionFeature = {
  state: distributionState,
  actions: distributionActions,
  fields: distributionFields,
  views: { distribution: renderDistributionView },
  dialogs: { 'distribution-overlay': distributionOverlay },
  services: { distributionCard },
};
