// The dialog layer: the last part of every shell.
import {
  descriptionDialog, infoDialog, remoteAppDialog, saveSuccessDialog, selectSkillsDialog, skillDetailsDialog, webTaskDialog,
} from './common.js';
import {
  artifactDialog, distributedAboutDialog, distributedVendorDialog, restoreBackupDialog, startupWindowsDialog,
} from './viewer.js';
import { databaseRepairDialog, productUpdateDialog, productUpdateRequiredDialog } from '../screens/startup.js';

// Dialog kinds that other parts of the front end contribute.
export const dialogKinds = {};

const builtIn = {
  info: (s) => infoDialog(s.modal),
  'save-success': (s) => saveSuccessDialog(s.modal),
  description: (s) => descriptionDialog(s.modal),
  'remote-app': (s) => remoteAppDialog(s.modal),
  'skill-details': (s) => skillDetailsDialog(s.modal),
  'select-skills': (s) => selectSkillsDialog(s.modal),
  'web-task': (s) => webTaskDialog(s.modal),
  'database-repair': (s) => databaseRepairDialog(s),
  'product-update': (s) => productUpdateDialog(s),
  'product-update-required': (s) => productUpdateRequiredDialog(s),
  'distributed-about': (s) => distributedAboutDialog(s),
  'distributed-vendor': (s) => distributedVendorDialog(s),
  'distributed-restore-backup': (s) => restoreBackupDialog(s.modal),
  'internal-browser-artifact': (s) => artifactDialog(s.modal),
  'startup-windows': (s) => startupWindowsDialog(s.modal),
};

export function renderDialogLayer(state) {
  if (state.generatingDistribution) return dialogKinds['distribution-overlay'] ? dialogKinds['distribution-overlay'](state) : '';
  if (!state.modal) return '';
  const draw = dialogKinds[state.modal.kind] || builtIn[state.modal.kind];
  return draw ? draw(state) : '';
}
