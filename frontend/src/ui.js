// Small markup builders shared by the screens. Texts given to them are escaped here;
// `html` parameters are markup already built by the shell.
import { escapeHtml as esc } from './lib/escape.js';
import { icon } from './icons.js';

const brand = { landscape: '', square: '' };

export function setBrandImages(images) {
  Object.assign(brand, images);
}

export function landscapeLogo(alt = 'Quorvel') {
  return `<img class="brand-image-landscape" src="${esc(brand.landscape)}" alt="${esc(alt)}" draggable="false">`;
}

export function squareLogo(alt = 'Quorvel', extraClass = '') {
  const cls = extraClass ? `brand-image-square ${extraClass}` : 'brand-image-square';
  return `<img class="${cls}" src="${esc(brand.square)}" alt="${esc(alt)}" draggable="false">`;
}

// data: { id: 'x' } becomes data-id="x"; every value is escaped.
export function dataAttrs(data = {}) {
  return Object.entries(data)
    .filter(([, v]) => v !== undefined && v !== null)
    .map(([k, v]) => ` data-${k.replace(/[A-Z]/g, (c) => `-${c.toLowerCase()}`)}="${esc(v)}"`)
    .join('');
}

export function button({ label = '', action, variant = '', iconName = '', title = '', data, disabled = false, extraClass = '' }) {
  const classes = ['btn', variant ? `btn-${variant}` : '', extraClass].filter(Boolean).join(' ');
  const actionAttr = action ? ` data-action="${esc(action)}"` : '';
  const titleAttr = title ? ` title="${esc(title)}"` : '';
  const dis = disabled ? ' disabled' : '';
  const inner = `${iconName ? icon(iconName) : ''}${label ? `<span>${esc(label)}</span>` : ''}`;
  return `<button type="button" class="${classes}"${actionAttr}${dataAttrs(data)}${titleAttr}${dis}>${inner}</button>`;
}

export function iconButton({ iconName, title, action, data, variant = 'ghost' }) {
  return button({ iconName, title, action, data, variant, extraClass: 'btn-icon' });
}

export function menuItem(label, action, data, iconName = '') {
  const text = iconName ? `${icon(iconName)}<span>${esc(label)}</span>` : esc(label);
  return `<button type="button" class="cmenu-item${iconName ? ' has-icon' : ''}" role="menuitem" data-action="${esc(action)}"${dataAttrs(data)}>${text}</button>`;
}

export const menuDivider = '<div class="menu-divider" role="separator"></div>';

export function dropdown({ id, label, items, openMenu, side = 'left', triggerClass = '', iconName = '', title = '' }) {
  const open = openMenu === id;
  const titleAttr = title ? ` title="${esc(title)}" aria-label="${esc(title)}"` : '';
  return `<div class="cmenu-wrap menu-${side}">`
    + `<button type="button" class="menu-trigger${triggerClass ? ` ${triggerClass}` : ''}${open ? ' active' : ''}" data-action="toggle-menu" data-menu="${esc(id)}"${titleAttr} aria-haspopup="true" aria-expanded="${open ? 'true' : 'false'}">${iconName ? icon(iconName) : ''}${label ? `<span>${esc(label)}</span>` : ''}</button>`
    + `<div class="cmenu${open ? ' open' : ''}" role="menu">${items.join('')}</div>`
    + '</div>';
}

// The dialog frame. A compact dialog shows a hero above its title; a locked one has
// neither a backdrop action nor a close button; a busy one (work under way that must not
// be abandoned halfway) keeps its close button, disabled. The section itself can hold
// the focus when the dialog has no field.
export function dialogFrame({
  title, body = '', footer = '', compact = false, hero = '', heroTone = '', locked = false, wide = false, extraClass = '',
  closeAction = 'close-modal', busy = false,
}) {
  const backdrop = locked || busy
    ? '<div class="modal-backdrop modal-backdrop-locked">'
    : `<div class="modal-backdrop" data-action="${esc(closeAction)}">`;
  const classes = ['modal', compact ? 'modal-compact' : '', wide ? 'modal-wide' : '', extraClass].filter(Boolean).join(' ');
  const close = locked ? '' : `<button type="button" class="modal-close" title="Fechar" data-action="${esc(closeAction)}"${busy ? ' disabled' : ''}>${icon('close')}</button>`;
  let head;
  if (compact) {
    head = `${close}<div class="modal-hero${heroTone ? ` modal-hero-${heroTone}` : ''}">${hero || icon('info')}</div><h2 class="modal-title">${esc(title)}</h2>`;
  } else {
    head = `<header class="modal-head"><h2 class="modal-title">${esc(title)}</h2>${close}</header>`;
  }
  return `${backdrop}<section class="${classes}" role="dialog" aria-modal="true" aria-label="${esc(title)}" data-modal-body tabindex="-1">`
    + `${head}<div class="modal-content">${body}</div>${footer ? `<footer class="modal-foot">${footer}</footer>` : ''}`
    + '</section></div>';
}

// A caption over a text the user may select but not change, and what goes beside it.
export function readOnlyField(caption, value, extra = '') {
  return `<label class="field"><span class="field-caption">${esc(caption)}</span>`
    + `<span class="field-row"><input class="input" type="text" readonly spellcheck="false" value="${esc(value)}">${extra}</span></label>`;
}

export function closeButton(label = 'Fechar') {
  return button({ label, action: 'close-modal', variant: 'subtle' });
}
