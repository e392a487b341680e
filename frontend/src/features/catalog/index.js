// The catalogue manager's screens: app list, skill list, details and their dialogs.
import { catalogActions } from './actions.js';
import {
  descriptionDialog, remoteAppDialog, selectSkillsDialog, skillDetailsDialog,
} from './dialogs.js';
import { prepareAppFilter } from '../../lib/catalog.js';
import { catalogFields } from './fields.js';
import { catalogState } from './state.js';
import { FULL_LIST_LIMIT, followView } from './virtual.js';
import {
  redrawAppList, rememberAppGrid, renderAppList, renderDetails, renderSkillList,
} from './view.js';

// A long list's filter is made ready once the page is idle after drawing it.
const filterPrepared = new WeakSet();
function prepareFilterWhenIdle(page) {
  const apps = page.state.apps;
  if (!Array.isArray(apps) || apps.length <= FULL_LIST_LIMIT || filterPrepared.has(apps)) return;
  filterPrepared.add(apps);
  const later = page.win.requestIdleCallback ?? ((run) => page.win.setTimeout(run, 300));
  later.call(page.win, () => prepareAppFilter(apps));
}

export const catalogFeature = {
  state: catalogState,
  actions: catalogActions,
  fields: catalogFields,
  afterRender: (page) => {
    rememberAppGrid(page);
    followView(page, redrawAppList);
    prepareFilterWhenIdle(page);
  },
  views: {
    list: renderAppList,
    skills: renderSkillList,
    details: renderDetails,
  },
  dialogs: {
    description: (s) => descriptionDialog(s.modal),
    'remote-app': (s) => remoteAppDialog(s.modal),
    'skill-details': (s) => skillDetailsDialog(s.modal),
    'select-skills': (s) => selectSkillsDialog(s.modal),
  },
};
