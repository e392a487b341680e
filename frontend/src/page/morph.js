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

function syncAttributes(live, next) {
  for (const { name } of [...live.attributes]) {
    if (!next.hasAttribute(name)) live.removeAttribute(name);
  }
  for (const { name, value } of [...next.attributes]) {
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
  if (live.tagName !== 'TEXTAREA') patchChildren(live, next);
  syncFormState(live, next);
}

function findKeyed(parent, from, key) {
  for (let n = from; n; n = n.nextSibling) {
    if (keyOf(n) === key) return n;
  }
  return null;
}

function patchChildren(liveParent, nextParent) {
  let live = liveParent.firstChild;
  let next = nextParent.firstChild;
  while (next) {
    const following = next.nextSibling;
    const key = keyOf(next);
    if (live && sameKind(live, next)) {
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

// Rewrites container's content to the markup, in place.
export function morph(container, markup) {
  const tpl = container.ownerDocument.createElement('template');
  tpl.innerHTML = markup;
  patchChildren(container, tpl.content);
}
