// What the page does to the live document after it is drawn: focus, busy buttons and
// where the toast sits.
const FOCUSABLE = 'a[href], button, input, select, textarea, iframe, [tabindex]';
const TEXT_INPUTS = new Set(['text', 'search', 'url', 'email', 'tel', 'password', 'number']);

// The dialog the keyboard belongs to: the confirmation above all, else the open dialog.
export function topDialog(container) {
  const sections = container.querySelectorAll('[role="dialog"]');
  return sections.length ? sections[sections.length - 1] : null;
}

function usable(el) {
  if (el.disabled || el.getAttribute('tabindex') === '-1' || el.closest('[hidden]')) return false;
  const r = el.getBoundingClientRect();
  return r.width > 0 || r.height > 0;
}

export function focusables(section) {
  return [...section.querySelectorAll(FOCUSABLE)].filter(usable);
}

export function isTextField(el) {
  if (!el) return false;
  if (el.tagName === 'TEXTAREA') return !el.readOnly && !el.disabled;
  return el.tagName === 'INPUT' && TEXT_INPUTS.has((el.getAttribute('type') || 'text').toLowerCase()) && !el.readOnly && !el.disabled;
}

// Its marked field, else its first field, else the dialog itself.
export function focusInto(root) {
  const marked = root.querySelector('[data-autofocus]');
  const target = (marked && usable(marked) ? marked : null)
    || focusables(root).find((el) => isTextField(el) || el.tagName === 'SELECT')
    || (root.matches('[role="dialog"]') ? root : null);
  if (target) target.focus({ preventScroll: true });
}

// Tab and Shift+Tab go round inside the dialog.
export function trapTab(event, section, doc) {
  const items = focusables(section);
  const first = items[0];
  const last = items[items.length - 1];
  const at = doc.activeElement;
  let next = null;
  if (!items.length) next = section;
  else if (!section.contains(at)) next = event.shiftKey ? last : first;
  else if (event.shiftKey && (at === first || at === section)) next = last;
  else if (!event.shiftKey && at === last) next = first;
  if (next) {
    event.preventDefault();
    next.focus();
  }
}

// The field holding the focus, to give it back should a draw have replaced it.
export function rememberField(doc) {
  const el = doc.activeElement;
  if (!el || !el.id || el === doc.body) return null;
  const range = 'selectionStart' in el ? [el.selectionStart, el.selectionEnd, el.selectionDirection] : null;
  return { id: el.id, range };
}

export function restoreField(doc, kept) {
  if (!kept) return;
  const active = doc.activeElement;
  if (active && active !== doc.body && active.isConnected) return;
  const el = doc.getElementById(kept.id);
  if (!el) return;
  el.focus({ preventScroll: true });
  if (kept.range) {
    try {
      el.setSelectionRange(...kept.range);
    } catch {
      // fields without a selection
    }
  }
}

// Buttons whose operation is under way: disabled and marked busy until it ends.
export function markBusy(container, busy, keyOf) {
  if (!busy.length) return;
  for (const el of container.querySelectorAll('[data-action]')) {
    if (!busy.includes(keyOf(el))) continue;
    if ('disabled' in el) el.disabled = true;
    el.setAttribute('aria-busy', 'true');
    el.classList.add('is-busy');
  }
}

function meets(a, b) {
  return a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
}

// Over an open dialog the toast moves to the first corner where it covers none of the
// dialog's buttons.
export function placeToast(container) {
  const toast = container.querySelector('.toast');
  const dialog = topDialog(container);
  if (!toast || !dialog) return;
  const buttons = [...dialog.querySelectorAll('button')].map((b) => b.getBoundingClientRect());
  for (const spot of ['bottom-right', 'top-right', 'top-left', 'bottom-left']) {
    toast.dataset.spot = spot;
    const r = toast.getBoundingClientRect();
    if (!buttons.some((b) => meets(r, b))) return;
  }
  toast.dataset.spot = 'bottom-right';
}
