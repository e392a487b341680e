// Apps brought in from a file, duplicated, given a logo; everything backed up and restored at once.
import { transferActions } from './actions.js';
import {
  duplicateAppDialog, generalBackupIntroDialog, generalRestoreDialog, importAppDialog,
} from './dialogs.js';
import { transferFields } from './fields.js';

export const transferFeature = {
  actions: transferActions,
  fields: transferFields,
  dialogs: {
    'import-app': (s) => importAppDialog(s.modal),
    'duplicate-app': (s) => duplicateAppDialog(s.modal),
    'general-backup-intro': (s) => generalBackupIntroDialog(s.modal),
    'general-restore-options': (s) => generalRestoreDialog(s.modal),
  },
};
