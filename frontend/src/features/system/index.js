// The program's own health: the start-up error screen, the database repair and the
// product update notices.
import { systemActions } from './actions.js';
import {
  databaseRepairDialog, productUpdateDialog, productUpdateRequiredDialog, renderStartupError,
} from './view.js';

export const systemFeature = {
  state: () => ({ productUpdate: null }),
  actions: systemActions,
  shells: { 'startup-error': renderStartupError },
  dialogs: {
    'database-repair': (s) => databaseRepairDialog(s),
    'product-update': (s) => productUpdateDialog(s),
    'product-update-required': (s) => productUpdateRequiredDialog(s),
  },
};
