// The start-up error screen, the database repair dialog and the update notices.
import { escapeHtml as esc, trimText } from '../../lib/escape.js';
import { icon } from '../../icons.js';
import { button, dialogFrame, squareLogo } from '../../ui.js';

export function renderStartupError(state, reg, layers = '') {
  const text = trimText(state.boot?.startup_error) || 'Não foi possível inicializar o Quorvel.';
  return '<div class="center-screen error-screen startup-error-screen">'
    + squareLogo('Quorvel', 'brand-danger')
    + '<h1>Quorvel</h1>'
    + `<p class="error-text">${esc(text)}</p>`
    + button({ label: 'Reparar banco de dados', action: 'open-database-repair', variant: 'primary', iconName: 'database' })
    + '</div>'
    + layers;
}

export function updatePill(state) {
  const u = state.productUpdate;
  if (!u || u.available !== true || u.required === true) return '';
  return '<button type="button" class="toolbar-update-pill" data-action="open-product-update">Tem atualização</button>';
}

export function updateVersions(state) {
  const u = state.productUpdate || {};
  const current = trimText(u.current_version) || trimText(state.boot?.product_version) || '-';
  const latest = trimText(u.latest_version);
  const minimum = trimText(u.minimum_version);
  return {
    current,
    newer: latest || minimum || '-',
    minimum: minimum || latest || '-',
    latestSeen: latest || minimum || '-',
  };
}

function versionCard(label, value) {
  return `<div class="version-card"><span class="version-label">${esc(label)}</span><strong>${esc(value)}</strong></div>`;
}

export function productUpdateDialog(state) {
  const v = updateVersions(state);
  return dialogFrame({
    title: 'Atualização disponível',
    compact: true,
    hero: squareLogo(),
    body: `<p>${esc(`A versão atual é ${v.current}. Foi detectada uma versão ${v.newer} mais nova.`)}</p>`
      + `<div class="version-cards">${versionCard('Versão atual', v.current)}${versionCard('Nova versão', v.newer)}</div>`
      + '<p class="muted">Ao atualizar, o aplicativo será fechado. Após término da atualização, basta abrir novamente o Quorvel.</p>',
    footer: button({ label: 'Depois', action: 'close-modal', variant: 'subtle' })
      + button({ label: 'Atualizar agora', action: 'start-product-update', variant: 'primary', iconName: 'upload' }),
  });
}

export function productUpdateRequiredDialog(state) {
  const v = updateVersions(state);
  const boot = state.boot || {};
  return dialogFrame({
    title: 'Atualização obrigatória',
    compact: true,
    locked: true,
    heroTone: 'danger',
    hero: icon('info'),
    body: `<p>${esc(`A versão atual ${v.current} não pode mais ser utilizada. Você deve baixar a versão mais nova do aplicativo Quorvel.`)}</p>`
      + `<div class="version-cards">${versionCard('Versão atual', v.current)}${versionCard('Versão mínima', v.minimum)}${versionCard('Versão mais nova detectada', v.latestSeen)}</div>`,
    footer: button({ label: 'Site do produto', action: 'open-link', data: { url: boot.product_site_url ?? '' } })
      + button({ label: 'Central de atendimento', action: 'open-link', data: { url: boot.support_url ?? '' } })
      + button({ label: 'Nosso Whatsapp', action: 'open-link', data: { url: boot.support_whatsapp_url ?? '' } })
      + button({ label: 'Fechar', action: 'close-app', variant: 'danger' }),
  });
}

export function databaseRepairDialog(state) {
  const m = state.modal;
  const report = m.report;
  let body = '<p>Esta rotina verifica todas as tabelas do banco de dados principal, cria os campos que estiverem faltando e garante os índices da versão atual.</p>';
  if (report) {
    const count = (value) => esc(Number.isFinite(Number(value)) ? Number(value) : 0);
    const ok = report.success === true;
    body += '<div class="repair-counts">'
      + `<div class="version-card"><span class="version-label">Tabelas criadas</span><strong>${count(report.tables_created)}</strong></div>`
      + `<div class="version-card"><span class="version-label">Campos adicionados</span><strong>${count(report.columns_added)}</strong></div>`
      + `<div class="version-card"><span class="version-label">Índices criados</span><strong>${count(report.indexes_created)}</strong></div>`
      + '</div>'
      + `<div class="alert ${ok ? 'alert-warning' : 'alert-danger'}">${icon(ok ? 'info' : 'close')}<span>${esc(report.message)}</span></div>`;
    const steps = Array.isArray(report.steps) ? report.steps : [];
    if (steps.length) body += `<ul class="repair-steps">${steps.map((s) => `<li>${esc(s)}</li>`).join('')}</ul>`;
  }
  const footer = (m.needs_reload ? button({ label: 'Recarregar Quorvel', action: 'reload-after-database-repair', iconName: 'restore' }) : '')
    + button({ label: m.running ? 'Reparando...' : 'Executar reparação', action: 'run-database-repair', variant: 'primary', iconName: 'database', disabled: m.running === true });
  return dialogFrame({ title: 'Reparar banco de dados', compact: true, hero: icon('database'), body, footer });
}
