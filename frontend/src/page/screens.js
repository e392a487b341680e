// The page's own screens: while it starts, and when the start failed.
import { escapeHtml as esc } from '../lib/escape.js';
import { squareLogo } from '../ui.js';

export function renderLoading() {
  return `<div class="center-screen loading-screen">${squareLogo()}<h1>Quorvel</h1><p>Inicializando...</p></div>`;
}

export function renderFatal(state) {
  return `<div class="center-screen error-screen">${squareLogo('Quorvel', 'brand-danger')}<h1>Quorvel</h1><p class="error-text">${esc(state.fatalError)}</p></div>`;
}
