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

const TOAST_GAP = 12;
const BARS = '.app-menubar, .app-toolbar, .distributed-menubar';

// The lowest edge of the bars fixed at the top of the window (0 without any).
function barsBottom(container) {
  let bottom = 0;
  for (const bar of container.querySelectorAll(BARS)) bottom = Math.max(bottom, bar.getBoundingClientRect().bottom);
  return bottom;
}

// Lifts the toast above the buttons it would hide; gives up (and leaves it at the
// bottom) when that takes it above `ceiling`. Yields whether it found a place.
function liftClear(toast, buttons, ceiling) {
  let lift = 0;
  for (let tries = 0; tries < 8; tries += 1) {
    const t = toast.getBoundingClientRect();
    if (t.top < ceiling) break;
    const hidden = buttons.filter((b) => meets(t, b));
    if (!hidden.length) return true;
    lift += t.bottom - Math.min(...hidden.map((b) => b.top)) + TOAST_GAP;
    toast.style.setProperty('--toast-lift', `${Math.ceil(lift)}px`);
  }
  toast.style.removeProperty('--toast-lift');
  return false;
}

function shownRects(elements, within) {
  return elements.map((el) => el.getBoundingClientRect())
    .filter((r) => r.width > 0 && r.height > 0 && (!within || meets(r, within)));
}

// Room above the toast for the open dialog: the dialog moves up when it fits, and
// otherwise the toast rises just above the dialog's footer (never up to its title);
// when it would still hide a button there the dialog gets shorter and scrolls. Judged
// by the height the dialog has without the room, so that a dialog scrolled inside is
// not resized back and forth (which would lose its scroll).
function dialogRoom(toast, dialog, win) {
  const t = toast.getBoundingClientRect();
  const d = dialog.getBoundingClientRect();
  const height = Math.min(dialog.scrollHeight, win.innerHeight - 48);
  if (!(t.left < d.right && d.left < t.right && (win.innerHeight + height) / 2 > t.top)) return '';
  const room = Math.ceil(win.innerHeight - t.top - 24 + TOAST_GAP);
  if (height <= win.innerHeight - 48 - room) return `${room}px`;
  const head = dialog.querySelector('.modal-head, .modal-title');
  const visible = { left: d.left, right: d.right, top: d.top, bottom: Math.min(d.bottom, win.innerHeight) };
  const foot = shownRects([...dialog.querySelectorAll('.modal-foot button')], visible);
  if (liftClear(toast, foot, head ? head.getBoundingClientRect().bottom : d.top)) {
    const lifted = toast.getBoundingClientRect();
    if (!shownRects([...dialog.querySelectorAll('button')], visible).some((b) => meets(lifted, b))) return '';
    toast.style.removeProperty('--toast-lift');
  }
  return `${room}px`;
}

// The toast stays at the right, as low as it can without hiding a button: of the open
// dialog (see dialogRoom), or of the screen, unless rising takes it up to the bars.
export function placeToast(container, win = window) {
  if (!container.style) return;
  const toast = container.querySelector('.toast');
  const dialog = topDialog(container);
  let room = '';
  if (toast && toast.style) {
    toast.style.removeProperty('--toast-lift');
    if (dialog) {
      room = dialogRoom(toast, dialog, win);
    } else {
      const buttons = shownRects([...container.querySelectorAll('button, a[href], .btn')]
        .filter((el) => !toast.contains(el) && !el.closest(BARS)));
      liftClear(toast, buttons, barsBottom(container));
    }
  }
  if (container.style.getPropertyValue('--toast-room') !== room) {
    if (room) container.style.setProperty('--toast-room', room);
    else container.style.removeProperty('--toast-room');
  }
}

const MENU_MARGIN = 8;

// An open menu without room below its trigger opens upwards, when there is more room
// there.
export function placeMenus(container, win = window) {
  for (const menu of container.querySelectorAll('.cmenu.open')) {
    if (typeof menu.getBoundingClientRect !== 'function') continue;
    menu.classList.remove('cmenu-up');
    const r = menu.getBoundingClientRect();
    if (r.bottom <= win.innerHeight - MENU_MARGIN) continue;
    const trigger = menu.parentElement?.querySelector('.menu-trigger')?.getBoundingClientRect();
    if (!trigger) continue;
    const below = win.innerHeight - trigger.bottom;
    const above = trigger.top - barsBottom(container);
    if (above > below) menu.classList.add('cmenu-up');
  }
}
