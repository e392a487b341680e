// The catalogue manager's screens: app list, skill list, details and their dialogs.
import { catalogActions } from './actions.js';
import {
  descriptionDialog, remoteAppDialog, selectSkillsDialog, skillDetailsDialog,
} from './dialogs.js';
import { catalogFields } from './fields.js';
import { catalogState } from './state.js';
import { followView } from './virtual.js';
import {
  redrawAppList, rememberAppGrid, renderAppList, renderDetails, renderDistributionPlaceholder, renderSkillList,
} from './view.js';

export const catalogFeature = {
  state: catalogState,
  actions: catalogActions,
  fields: catalogFields,
  afterRender: (page) => {
    rememberAppGrid(page);
    followView(page, redrawAppList);
  },
  views: {
    list: renderAppList,
    skills: renderSkillList,
    details: renderDetails,
    distribution: renderDistributionPlaceholder,
  },
  dialogs: {
    description: (s) => descriptionDialog(s.modal),
    'remote-app': (s) => remoteAppDialog(s.modal),
    'skill-details': (s) => skillDetailsDialog(s.modal),
    'select-skills': (s) => selectSkillsDialog(s.modal),
  },
};
