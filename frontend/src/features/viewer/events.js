// What the program tells a viewer or browser window through the bridge: a notice and a
// saved page artifact of the internal browser, a global hotkey for the app's page, and
// a restore elsewhere that replaced the window's app.
import { trimText } from '../../lib/escape.js';
import { hotkeyMessage, originOf } from '../../lib/origin.js';
import { isViewerMode, launchAppID } from '../../page/state.js';

// The app's frame loads its page again.
export function reloadAppFrame(page) {
  const frame = page.container.querySelector('.viewer-frame');
  if (!frame) return;
  try {
    frame.contentWindow.location.reload();
  } catch {
    // A page of another origin refuses; loading its address again does the same.
    const src = frame.src;
    frame.src = src;
  }
}

function artifactRecord(payload) {
  if (typeof payload !== 'string') return payload;
  try {
    return JSON.parse(payload);
  } catch {
    return null;
  }
}

export const viewerEvents = {
  'internal-browser:notice': (page, text) => {
    const t = trimText(text);
    if (t) page.dispatch(() => page.showToast(t));
  },
  'internal-browser:artifact': (page, payload) => {
    const record = artifactRecord(payload);
    if (!record || typeof record !== 'object') return;
    const content = String(record.content ?? '');
    if (!content.trim()) return;
    page.dispatch(() => {
      page.state.modal = {
        kind: 'internal-browser-artifact',
        title: trimText(record.title) || 'Conteúdo da página',
        source: content,
        savedPath: trimText(record.saved_path),
        artifactKind: trimText(record.kind),
      };
    });
  },
  // The app page is served by the local server: a frame that has gone
  // elsewhere (a link, a redirect) must not hear which hotkey fired.
  'quorvel:global-hotkey': (page, record) => {
    const frame = page.container.querySelector('.viewer-frame');
    if (!frame || !frame.contentWindow) return;
    const target = originOf(page.state.boot?.server_url);
    if (!target) return;
    frame.contentWindow.postMessage(hotkeyMessage(record), target);
  },
  // A restore elsewhere (another window, the manager, a general restore) replaced
  // this window's app: its page loads again rather than keep, and later write
  // back, what it held in memory.
  'quorvel:app-restored': (page, appID) => {
    const id = trimText(appID);
    if (!isViewerMode(page.state) || (id !== '*' && id !== launchAppID(page.state))) return;
    reloadAppFrame(page);
  },
};
