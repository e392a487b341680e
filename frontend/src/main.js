// Entry point: sprite, listeners, then the start sequence.
import './style.css';
import landscapeURL from './assets/logo-landscape.png';
import squareURL from './assets/logo-square.png';
import { createBridge } from './lib/bridge.js';
import { installSprite } from './icons.js';
import { setBrandImages } from './ui.js';
import { createShell } from './shell.js';
import { navigationActions } from './actions/navigation.js';
import { catalogActions } from './actions/catalog.js';
import { viewerActions, viewerFields } from './actions/viewer.js';
import { systemActions } from './actions/system.js';
import { catalogFields } from './fields.js';

setBrandImages({ landscape: landscapeURL, square: squareURL });
installSprite(document);

const shell = createShell({
  bridge: createBridge(window),
  actions: { ...navigationActions, ...catalogActions, ...viewerActions, ...systemActions },
  fieldHandlers: [catalogFields, viewerFields],
});
shell.install();
shell.start();
