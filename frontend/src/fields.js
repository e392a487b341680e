// Typing and ticking: form fields change the state, most without a render.
import { typingSlug } from './lib/slug.js';

// Each keystroke asks anew and the answers may come back in any order: only the
// answer to the latest text of a field is written, so the id never lags the name.
const suggestionSeq = new WeakMap();

function suggestInto(shell, field, name, apply) {
  const seqs = suggestionSeq.get(shell) || {};
  suggestionSeq.set(shell, seqs);
  const seq = (seqs[field] || 0) + 1;
  seqs[field] = seq;
  shell.call('SuggestAppID', name).then((id) => {
    if (seqs[field] === seq) apply(String(id ?? ''));
  }, () => {});
}

function setPill(card, on) {
  card.classList.toggle('is-on', on);
  const pill = card.querySelector('[data-skill-pill]');
  if (pill) {
    pill.textContent = on ? 'Ativa' : 'Inativa';
    pill.classList.toggle('pill-on', on);
    pill.classList.toggle('pill-off', !on);
  }
}

export function catalogFields(shell, event) {
  const el = event.target;
  if (!(el instanceof Element)) return false;
  const s = shell.state;
  const m = s.modal;
  if (event.type === 'input') {
    switch (el.id) {
      case 'appFilter':
        s.appFilter = el.value;
        shell.renderShell();
        return true;
      case 'skillFilter':
        if (m?.kind === 'select-skills') {
          m.filter = el.value;
          shell.renderShell();
        }
        return true;
      case 'appName':
        s.draft.name = el.value;
        if (!s.currentApp) {
          suggestInto(shell, 'appName', el.value, (id) => {
            s.draft.id = id;
            const field = shell.doc.getElementById('appID');
            if (field) field.value = id;
          });
        }
        return true;
      case 'appID': {
        const slug = typingSlug(el.value);
        s.draft.id = slug;
        if (el.value !== slug) el.value = slug;
        return true;
      }
      case 'appDescription':
        s.draft.description = el.value;
        return true;
      case 'remoteAppName':
        if (m?.kind !== 'remote-app') return true;
        m.name = el.value;
        suggestInto(shell, 'remoteAppName', el.value, (id) => {
          if (shell.state.modal !== m) return;
          m.appID = id;
          const field = shell.doc.getElementById('remoteAppIdentifier');
          if (field) field.value = id;
        });
        return true;
      case 'remoteAppIdentifier': {
        if (m?.kind !== 'remote-app') return true;
        const slug = typingSlug(el.value);
        m.appID = slug;
        if (el.value !== slug) el.value = slug;
        return true;
      }
      case 'remoteAppURL':
        if (m?.kind === 'remote-app') m.url = el.value;
        return true;
      case 'remoteAppDescription':
        if (m?.kind === 'remote-app') m.description = el.value;
        return true;
      default:
        return false;
    }
  }
  if (event.type === 'change' && el.matches('[data-skill-toggle]') && m?.kind === 'select-skills') {
    const skill = m.skills.find((k) => k.key === el.dataset.skillToggle);
    if (skill) skill.enabled = el.checked;
    const card = el.closest('[data-skill-card]');
    if (card) setPill(card, el.checked);
    return true;
  }
  return false;
}
