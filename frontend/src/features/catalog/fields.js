// Typing and ticking in the catalogue's fields: each changes the state it mirrors.
import { typingSlug } from '../../lib/slug.js';
import { DRAWN } from '../../page/page.js';
import { redrawAppList } from './view.js';
import { followView } from './virtual.js';

// Each keystroke asks anew and the answers may come back in any order: only the
// answer to the latest text of a field is written, so the id never lags the name.
const suggestionSeq = new WeakMap();

export function suggestInto(page, field, name, apply) {
  const seqs = suggestionSeq.get(page) || {};
  suggestionSeq.set(page, seqs);
  const seq = (seqs[field] || 0) + 1;
  seqs[field] = seq;
  page.call('SuggestAppID', name).then((id) => {
    if (seqs[field] === seq) page.dispatch(() => apply(String(id ?? '')));
  }, () => {});
}

const typed = {
  appFilter: (s, value) => { s.appFilter = value; },
  skillFilter: (s, value) => { if (s.modal?.kind === 'select-skills') s.modal.filter = value; },
  appName: (s, value, page) => {
    s.draft.name = value;
    if (!s.currentApp) suggestInto(page, 'appName', value, (id) => { s.draft.id = id; });
  },
  appID: (s, value) => { s.draft.id = typingSlug(value); },
  appDescription: (s, value) => { s.draft.description = value; },
  remoteAppName: (s, value, page) => {
    const m = s.modal;
    if (m?.kind !== 'remote-app') return;
    m.name = value;
    suggestInto(page, 'remoteAppName', value, (id) => { if (s.modal === m) m.appID = id; });
  },
  remoteAppIdentifier: (s, value) => { if (s.modal?.kind === 'remote-app') s.modal.appID = typingSlug(value); },
  remoteAppURL: (s, value) => { if (s.modal?.kind === 'remote-app') s.modal.url = value; },
  remoteAppDescription: (s, value) => { if (s.modal?.kind === 'remote-app') s.modal.description = value; },
};

export function catalogFields(page, event) {
  const el = event.target;
  if (!(el instanceof Element)) return false;
  const s = page.state;
  if (event.type === 'input' && Object.hasOwn(typed, el.id)) {
    typed[el.id](s, el.value, page);
    // A filter keystroke redraws the cards and the count line alone.
    if (el.id === 'appFilter' && redrawAppList(page)) {
      followView(page, redrawAppList);
      return DRAWN;
    }
    return true;
  }
  if (event.type === 'change' && el.matches('[data-skill-toggle]') && s.modal?.kind === 'select-skills') {
    const skill = s.modal.skills.find((k) => k.key === el.dataset.skillToggle);
    if (skill) skill.enabled = el.checked;
    return true;
  }
  return false;
}
