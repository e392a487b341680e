// The data server of an app: its dialog (opened from the details screen's config tab and
// the viewer menus) and the database backups of the per-app backup flows.
import { dataServerActions, dataServerBackup, dataServerRestore } from './actions.js';
import { dataServerDialog } from './dialogs.js';

export const dataServerFeature = {
  actions: dataServerActions,
  dialogs: { 'data-server': (s) => dataServerDialog(s.modal) },
  services: { dataServerBackup, dataServerRestore },
};
