// Typing in the import and duplicate dialogs, and the choice of a general restore's mode.
import { typingSlug } from '../../lib/slug.js';
import { suggestInto } from '../catalog/fields.js';
import { GENERAL_RESTORE_MODES } from './dialogs.js';

// field id -> [the dialog it belongs to, what typing does]
const typed = {
  importAppName: ['import-app', (m, value) => { m.name = value; }],
  importAppIdentifier: ['import-app', (m, value) => { m.appID = typingSlug(value); }],
  importAppDescription: ['import-app', (m, value) => { m.description = value; }],
  duplicateAppName: ['duplicate-app', (m, value, page) => {
    m.name = value;
    suggestInto(page, 'duplicateAppName', value, (id) => { if (page.state.modal === m) m.appID = id; });
  }],
  duplicateAppIdentifier: ['duplicate-app', (m, value) => { m.appID = typingSlug(value); }],
};

export function transferFields(page, event) {
  const el = event.target;
  if (!(el instanceof Element)) return false;
  const m = page.state.modal;
  if (event.type === 'input' && Object.hasOwn(typed, el.id)) {
    const [kind, apply] = typed[el.id];
    if (m?.kind !== kind) return false;
    apply(m, el.value, page);
    return true;
  }
  if (event.type === 'change' && el.getAttribute('name') === 'generalRestoreMode' && m?.kind === 'general-restore-options') {
    if (m.running || !GENERAL_RESTORE_MODES.some((mode) => mode.value === el.value)) return false;
    m.mode = el.value;
    return true;
  }
  return false;
}
