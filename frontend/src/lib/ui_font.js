// The page's font list names families that most systems lack ("Segoe UI" off
// Windows). The engine tries each missing one again for every size and weight
// it draws, and on Linux each try is a costly font lookup; the first family of
// the list the system has, put in front, makes each of those one try, with
// the very font the list would have given.

const GENERIC = new Set(['serif', 'sans-serif', 'monospace', 'cursive', 'fantasy', 'math', 'emoji', 'fangsong']);

// The list's families in order, generic keywords left out (they always resolve).
export function fontCandidates(list) {
  return String(list ?? '')
    .split(',')
    .map((f) => f.trim())
    .filter((f) => f && !GENERIC.has(f.toLowerCase()));
}

// The list with its first available family in front; '' when that is the
// list's first family already, or when none is known to be available.
export function listWithAvailableFirst(list, available) {
  const candidates = fontCandidates(list);
  const first = candidates.findIndex((f) => available(f));
  if (first <= 0) return '';
  return `${candidates[first]}, ${String(list).trim()}`;
}

// Whether the engine has each family: a text set in "family, monospace" and in
// "family, serif" comes out the same width only when the family itself drew it.
// One layout for every family at once, at the page's own size, whose fonts
// the engine keeps for the page.
export function measureAvailable(doc, families) {
  const box = doc.createElement('div');
  box.setAttribute('aria-hidden', 'true');
  box.style.cssText = 'position:absolute;left:-10000px;top:0;visibility:hidden;white-space:nowrap;font-size:15px';
  const pairs = families.map((f) => ['monospace', 'serif'].map((generic) => {
    const span = doc.createElement('span');
    span.style.fontFamily = `${f}, ${generic}`;
    span.textContent = 'mmmmwwwwlliiQ';
    box.appendChild(span);
    return span;
  }));
  doc.body.appendChild(box);
  const has = new Map(families.map((f, i) => [f, pairs[i][0].getBoundingClientRect().width === pairs[i][1].getBoundingClientRect().width]));
  box.remove();
  return (f) => has.get(f) === true;
}

// Sets the page's font list (the --ui-fonts of the root) with its first
// available family in front, before anything is drawn; with the stylesheet
// still loading, once it has loaded.
export function settleUIFont(doc = document, win = window) {
  const root = doc.documentElement;
  const list = win.getComputedStyle(root).getPropertyValue('--ui-fonts').trim();
  if (!list) {
    const sheet = doc.querySelector('link[rel="stylesheet"]');
    if (sheet && !sheet.sheet) sheet.addEventListener('load', () => settleUIFont(doc, win), { once: true });
    return;
  }
  if (!doc.body) return;
  const families = fontCandidates(list);
  const front = listWithAvailableFirst(list, measureAvailable(doc, families));
  if (front) root.style.setProperty('--ui-fonts', front);
}
