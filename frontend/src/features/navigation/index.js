// The manager's frame: menubar, toolbar and moving between its screens.
import { navigationActions } from './actions.js';
import { renderManager } from './view.js';

export const navigationFeature = {
  actions: navigationActions,
  shells: { manager: renderManager },
};
