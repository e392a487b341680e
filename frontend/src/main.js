// Entry point: sprite, the page with its features, listeners, then the start sequence.
import './style.css';
import './features/assistant/assistant.css';
import './features/versions/versions.css';
import './features/dataserver/dataserver.css';
import './features/distribution/distribution.css';
import './features/viewer/viewer.css';
import landscapeURL from './assets/logo-landscape.png';
import squareURL from './assets/logo-square.png';
import { createBridge } from './lib/bridge.js';
import { settleUIFont } from './lib/ui_font.js';
import { installSprite } from './icons.js';
import { setBrandImages } from './ui.js';
import { createPage } from './page/page.js';
import { navigationFeature } from './features/navigation/index.js';
import { catalogFeature } from './features/catalog/index.js';
import { viewerFeature } from './features/viewer/index.js';
import { systemFeature } from './features/system/index.js';
import { assistantFeature } from './features/assistant/index.js';
import { versionsFeature } from './features/versions/index.js';
import { transferFeature } from './features/transfer/index.js';
import { dataServerFeature } from './features/dataserver/index.js';
import { distributionFeature } from './features/distribution/index.js';

settleUIFont();
setBrandImages({ landscape: landscapeURL, square: squareURL });
installSprite(document);

const page = createPage({
  bridge: createBridge(window),
  features: [navigationFeature, catalogFeature, viewerFeature, systemFeature, assistantFeature, versionsFeature, transferFeature, dataServerFeature, distributionFeature],
});
page.install();
page.start();
