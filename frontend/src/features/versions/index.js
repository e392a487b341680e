// The tabs "versoes" and "backup" of the details screen, with their dialogs.
import { backupActions, versionActions } from './actions.js';
import { pasteVersionSourceDialog, versionObservationDialog, viewVersionSourceDialog } from './dialogs.js';
import { versionFields } from './fields.js';
import { renderBackupTab, renderVersionsTab } from './view.js';

export const versionsFeature = {
  actions: { ...versionActions, ...backupActions },
  fields: versionFields,
  tabs: { versoes: renderVersionsTab, backup: renderBackupTab },
  dialogs: {
    'view-version-source': (s) => viewVersionSourceDialog(s.modal),
    'paste-version-source': (s) => pasteVersionSourceDialog(s),
    'edit-version-observation': (s) => versionObservationDialog(s.modal),
  },
};
