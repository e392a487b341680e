// The windows that are not the manager: the app viewer, the distributed viewer and the
// internal-browser placeholder, with their menus and dialogs.
import { viewerActions } from './actions.js';
import { reloadAppFrame, viewerEvents } from './events.js';
import {
  artifactDialog, distributedAboutDialog, distributedVendorDialog, restoreBackupDialog, startupWindowsDialog,
} from './dialogs.js';
import { viewerFields } from './fields.js';
import { renderInternalBrowser, renderViewerShell } from './view.js';

export const viewerFeature = {
  actions: viewerActions,
  fields: viewerFields,
  events: viewerEvents,
  services: { reloadAppFrame },
  shells: { viewer: renderViewerShell, 'internal-browser': renderInternalBrowser },
  dialogs: {
    'distributed-about': (s) => distributedAboutDialog(s),
    'distributed-vendor': (s) => distributedVendorDialog(s),
    'distributed-restore-backup': (s) => restoreBackupDialog(s.modal),
    'internal-browser-artifact': (s) => artifactDialog(s.modal),
    'startup-windows': (s) => startupWindowsDialog(s.modal),
  },
};
