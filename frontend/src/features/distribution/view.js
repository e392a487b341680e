// The distribution view, its card in the settings tab and the busy dialog of a build.
// Vendor texts and every value of a result enter the markup escaped.
import { escapeHtml as esc, trimText } from '../../lib/escape.js';
import { button, dialogFrame, iconButton, squareLogo } from '../../ui.js';

export const PANEL_TEXT = 'Gere uma pasta de distribuição com executável próprio, leia-me e app embutido para abrir direto no computador do cliente.';
export const VIEW_TEXT = 'A distribuição salva uma pasta com o nome do id-app, gera o executável autônomo, grava o leia-me e abre o gerenciador de arquivos com o arquivo selecionado.';

export function distributionCard() {
  return '<article class="panel config-card"><h3>Distribuir App</h3>'
    + `<p>${esc(PANEL_TEXT)}</p><div class="button-row">`
    + button({ label: 'Distribuir app', action: 'open-distribution-view', variant: 'primary', iconName: 'archive' })
    + '</div></article>';
}

function textField(id, caption, value, placeholder, extra = '') {
  return `<label class="field"><span class="field-caption">${esc(caption)}</span>`
    + `<input id="${id}" class="input" type="text" autocomplete="off" spellcheck="false" placeholder="${esc(placeholder)}" value="${esc(value)}"${extra}></label>`;
}

function optionCard({ id, eyebrow, title, note, checked, info = '' }) {
  return `<div class="dist-option${checked ? ' is-on' : ''}">`
    + `<label class="dist-option-pick" for="${id}"><input type="checkbox" class="pick-check" id="${id}"${checked ? ' checked' : ''}>`
    + `<span class="pick-main"><span class="eyebrow">${esc(eyebrow)}</span><strong>${esc(title)}</strong><span class="muted">${esc(note)}</span></span></label>`
    + info
    + '</div>';
}

export function resultLines(result) {
  if (!result || typeof result !== 'object') return [];
  const lines = [trimText(result.message) || 'Distribuição gerada.', `Executável: ${result.exe_path ?? ''}`, `Leia-me: ${result.readme_path ?? ''}`];
  if (trimText(result.zip_path)) lines.push(`ZIP: ${result.zip_path}`);
  if (trimText(result.installer_path)) lines.push(`Instalador: ${result.installer_path}`);
  lines.push(`Ícone do app: ${result.icon_applied === true ? 'aplicado' : 'não aplicado'}`);
  return lines;
}

export function renderDistributionView(state) {
  const app = state.currentApp || {};
  const o = state.distributionOptions || {};
  const vendor = trimText(o.vendor_name);
  const summary = [['App', trimText(app.name) || app.id], ['id-app', app.id], ['Fornecedor', vendor || 'Não informado']];
  const lines = resultLines(state.distributionResult);
  return `<section class="content-area distribution-screen" data-key="${esc(`screen-distribution-${app.id ?? ''}`)}">`
    + '<header class="screen-head dist-head"><h1>Distribuir App</h1>'
    + button({ label: 'Voltar', action: 'close-distribution-view', variant: 'ghost', iconName: 'back' })
    + '</header>'
    + '<section class="panel dist-panel">'
    + `<dl class="dist-summary">${summary.map(([k, v]) => `<div><dt>${esc(k)}</dt><dd>${esc(v)}</dd></div>`).join('')}</dl>`
    + `<p class="muted">${esc(VIEW_TEXT)}</p>`
    + '<div class="form-grid dist-fields">'
    + textField('distributionVendorName', 'Nome do fornecedor', o.vendor_name, 'Nome exibido no aplicativo distribuído', ' data-autofocus')
    + textField('distributionVendorSite', 'Site do fornecedor', o.vendor_site_url, 'https://www.seusite.com.br')
    + `<div class="span-2">${textField('distributionSupport', 'Canal de suporte', o.support_channel, 'Link, e-mail, WhatsApp ou texto de contato')}</div>`
    + '</div>'
    + '<div class="dist-options">'
    + optionCard({
      id: 'distributionWhiteLabel', eyebrow: 'Identidade visual', title: 'Distribuição White Label', checked: o.white_label === true,
      note: 'Remove referências diretas ao Quorvel no executável gerado.',
      info: iconButton({ iconName: 'info', title: 'Sobre a distribuição White Label', action: 'show-white-label-info' }),
    })
    + optionCard({
      id: 'distributionZip', eyebrow: 'Entrega', title: 'Gerar ZIP com a pasta final da distribuição', checked: o.generate_zip === true,
      note: 'Cria também um arquivo compactado com toda a pasta final pronta para entregar ao cliente.',
    })
    + optionCard({
      id: 'distributionInstaller', eyebrow: 'Entrega', title: 'Gerar instalador (pacote .deb)', checked: o.generate_installer === true,
      note: 'Gera um pacote Debian legítimo que instala o app no sistema, com entrada no menu de aplicativos e ícone. Recomendado para entregar o app pronto para instalar.',
    })
    + '</div>'
    + '<div class="form-actions dist-actions">'
    + button({ label: 'Gerar distribuição', action: 'generate-distribution', variant: 'primary', iconName: 'archive' })
    + button({ label: 'Abrir pasta do app', action: 'open-distribution-app-location', iconName: 'folder' })
    + '</div>'
    + (lines.length
      ? `<div class="dist-result" role="status"><p><strong>${esc(lines[0])}</strong></p>${lines.slice(1).map((l) => `<p class="dist-result-line">${esc(l)}</p>`).join('')}</div>`
      : '')
    + '</section></section>';
}

// Nothing closes it: neither Escape, nor its backdrop, nor a close button.
export function distributionOverlay() {
  return dialogFrame({
    title: 'Gerando distribuição...',
    compact: true,
    locked: true,
    extraClass: 'dist-busy',
    hero: squareLogo('Quorvel', 'dist-busy-logo'),
    body: '<p>Isso pode levar alguns minutos. Por favor, aguarde.</p>',
  });
}
