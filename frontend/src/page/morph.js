// Brings the live DOM in line with freshly built markup by changing only what differs.
// Elements that stay keep their identity, so a focused field keeps its caret and
// selection, a scrolled panel its scroll and a frame its page (moving an iframe in the
// document reloads it, so existing nodes are never moved unless their key asks for it).

// An element's key: its id or its data-key. Keyed elements only ever match their own key.
function keyOf(node) {
  if (node.nodeType !== 1) return '';
  return node.getAttribute('data-key') || node.id || '';
}

function sameKind(a, b) {
  if (a.nodeType !== b.nodeType) return false;
  if (a.nodeType !== 1) return true;
  return a.tagName === b.tagName && keyOf(a) === keyOf(b);
}

// By name: walking `attributes` would make an Attr node for each one, which the
// element then keeps and updates on every later change.
function syncAttributes(live, next) {
  for (const name of live.getAttributeNames()) {
    if (!next.hasAttribute(name)) live.removeAttribute(name);
  }
  for (const name of next.getAttributeNames()) {
    const value = next.getAttribute(name);
    if (live.getAttribute(name) !== value) live.setAttribute(name, value);
  }
}

// Form fields mirror the state, so what the markup says wins over what the field holds;
// a value that is already there is left alone and the caret stays where it is.
function syncFormState(live, next) {
  const tag = live.tagName;
  if (tag === 'INPUT') {
    const type = (live.getAttribute('type') || 'text').toLowerCase();
    if (type === 'checkbox' || type === 'radio') {
      const checked = next.hasAttribute('checked');
      if (live.checked !== checked) live.checked = checked;
      return;
    }
    const value = next.getAttribute('value') ?? '';
    if (live.value !== value) live.value = value;
    return;
  }
  if (tag === 'TEXTAREA') {
    const value = next.textContent;
    if (live.value !== value) live.value = value;
  }
}

function patchNode(live, next) {
  if (live.nodeType !== 1) {
    if (live.nodeValue !== next.nodeValue) live.nodeValue = next.nodeValue;
    return;
  }
  syncAttributes(live, next);
  // A text area's children are its default value only; the value itself is synced below.
  // An element marked data-recycle holds a list of like rows (see morph's `recycle`).
  if (live.tagName !== 'TEXTAREA') patchChildren(live, next, next.hasAttribute('data-recycle'));
  syncFormState(live, next);
}

function findKeyed(parent, from, key) {
  for (let n = from; n; n = n.nextSibling) {
    if (keyOf(n) === key) return n;
  }
  return null;
}

function childKeys(parent) {
  const keys = new Set();
  for (let n = parent.firstChild; n; n = n.nextSibling) {
    const key = keyOf(n);
    if (key) keys.add(key);
  }
  return keys;
}

// Whether a keyed live node may take the place of a new one: never one that holds the
// focus, which would then belong to a different card.
function recyclable(live, next) {
  if (live.nodeType !== 1 || next.nodeType !== 1 || live.tagName !== next.tagName) return false;
  const active = live.ownerDocument.activeElement;
  return !(active && live.contains(active));
}

// Keyed children are matched by key. A keyed live child that no new child asks for is
// dropped before the others are patched, so the ones that stay are never moved past it
// (a move re-lays the moved subtree out as if it were new). With `recycle`, such a
// child is first offered to a new keyed child that has no live match: its elements
// are patched to the new content instead of new ones being made.
function patchChildren(liveParent, nextParent, recycle = false) {
  const wanted = childKeys(nextParent);
  const present = wanted.size ? childKeys(liveParent) : wanted;
  const unwanted = (n) => {
    const key = keyOf(n);
    return key !== '' && !wanted.has(key);
  };
  let live = liveParent.firstChild;
  let next = nextParent.firstChild;
  while (next) {
    const following = next.nextSibling;
    const key = keyOf(next);
    const unmatched = key !== '' && !present.has(key);
    while (live && unwanted(live) && !(recycle && unmatched && recyclable(live, next))) {
      const after = live.nextSibling;
      liveParent.removeChild(live);
      live = after;
    }
    if (live && (sameKind(live, next) || (recycle && unmatched && unwanted(live)))) {
      patchNode(live, next);
      live = live.nextSibling;
    } else {
      const match = key ? findKeyed(liveParent, live, key) : null;
      if (match && sameKind(match, next)) {
        liveParent.insertBefore(match, live);
        patchNode(match, next);
      } else {
        liveParent.insertBefore(next, live);
      }
    }
    next = following;
  }
  while (live) {
    const after = live.nextSibling;
    liveParent.removeChild(live);
    live = after;
  }
}

// Rewrites container's content to the markup, in place. `recycle` lets keyed children
// that leave lend their elements to keyed children that arrive (a list of like rows);
// inside the markup, an element marked data-recycle asks the same for its children.
export function morph(container, markup, { recycle = false } = {}) {
  const tpl = container.ownerDocument.createElement('template');
  tpl.innerHTML = markup;
  patchChildren(container, tpl.content, recycle);
}
