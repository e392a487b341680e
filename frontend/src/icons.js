// The icon sprite: outline symbols on a 24 x 24 grid, stroked in the current colour.
const SYMBOLS = {
  'icon-app': '<rect x="3" y="3" width="7" height="7" rx="1.5"/><rect x="14" y="3" width="7" height="7" rx="1.5"/><rect x="3" y="14" width="7" height="7" rx="1.5"/><rect x="14" y="14" width="7" height="7" rx="1.5"/>',
  'icon-add': '<circle cx="12" cy="12" r="9"/><path d="M12 8v8M8 12h8"/>',
  'icon-play': '<circle cx="12" cy="12" r="9"/><path d="M10 8.5l5.5 3.5-5.5 3.5z"/>',
  'icon-info': '<circle cx="12" cy="12" r="9"/><path d="M12 11v5M12 7.5v.5"/>',
  'icon-back': '<path d="M15 5l-7 7 7 7"/>',
  'icon-save': '<path d="M5 4h11l3 3v13H5z"/><path d="M8 4v5h7V4M8 20v-6h8v6"/>',
  'icon-copy': '<rect x="8" y="8" width="12" height="12" rx="2"/><path d="M16 8V5a1 1 0 0 0-1-1H5a1 1 0 0 0-1 1v10a1 1 0 0 0 1 1h3"/>',
  'icon-external': '<path d="M14 4h6v6M20 4l-9 9"/><path d="M18 14v5a1 1 0 0 1-1 1H5a1 1 0 0 1-1-1V7a1 1 0 0 1 1-1h5"/>',
  'icon-upload': '<path d="M12 16V4M7 9l5-5 5 5"/><path d="M4 16v3a1 1 0 0 0 1 1h14a1 1 0 0 0 1-1v-3"/>',
  'icon-file': '<path d="M6 3h8l5 5v13H6z"/><path d="M14 3v5h5M9 13h6M9 17h6"/>',
  'icon-trash': '<path d="M4 7h16M10 11v6M14 11v6"/><path d="M6 7l1 13h10l1-13M9 7V4h6v3"/>',
  'icon-restore': '<path d="M4 12a8 8 0 1 0 2.3-5.6"/><path d="M4 4v5h5"/>',
  'icon-database': '<ellipse cx="12" cy="6" rx="7" ry="3"/><path d="M5 6v12c0 1.7 3.1 3 7 3s7-1.3 7-3V6"/><path d="M5 12c0 1.7 3.1 3 7 3s7-1.3 7-3"/>',
  'icon-folder': '<path d="M3 7a1 1 0 0 1 1-1h5l2 2h9a1 1 0 0 1 1 1v9a1 1 0 0 1-1 1H4a1 1 0 0 1-1-1z"/>',
  'icon-settings': '<circle cx="12" cy="12" r="3"/><path d="M12 3v3M12 18v3M3 12h3M18 12h3M5.6 5.6l2.1 2.1M16.3 16.3l2.1 2.1M5.6 18.4l2.1-2.1M16.3 7.7l2.1-2.1"/>',
  'icon-wand': '<path d="M4 20L15 9M13 7l4 4"/><path d="M18 3v3M16.5 4.5h3M20 10v2M19 11h2M9 3v2M8 4h2"/>',
  'icon-clock': '<circle cx="12" cy="12" r="9"/><path d="M12 7v5l3 2"/>',
  'icon-archive': '<rect x="3" y="4" width="18" height="5" rx="1"/><path d="M5 9v10a1 1 0 0 0 1 1h12a1 1 0 0 0 1-1V9M10 13h4"/>',
  'icon-check': '<path d="M5 12.5l4.5 4.5L19 7.5"/>',
  'icon-close': '<path d="M6 6l12 12M18 6L6 18"/>',
};

export const ICON_NAMES = Object.keys(SYMBOLS).map((id) => id.slice('icon-'.length));

export function spriteMarkup() {
  const symbols = Object.entries(SYMBOLS)
    .map(([id, body]) => `<symbol id="${id}" viewBox="0 0 24 24">${body}</symbol>`)
    .join('');
  return `<svg xmlns="http://www.w3.org/2000/svg">${symbols}</svg>`;
}

export function installSprite(doc = document) {
  const host = doc.createElement('div');
  host.className = 'sprite-host';
  host.hidden = true;
  host.setAttribute('aria-hidden', 'true');
  host.innerHTML = spriteMarkup();
  doc.body.insertBefore(host, doc.body.firstChild);
}

// Only names from the fixed sheet ever reach markup.
export function icon(name) {
  const id = `icon-${name}`;
  if (!SYMBOLS[id]) return '';
  return `<svg class="icon" aria-hidden="true" focusable="false"><use href="#${id}"></use></svg>`;
}
