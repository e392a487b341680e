// The "ia" tab: the requirement notes on the left, the prompt flow on the right.
import { escapeHtml as esc, trimText } from '../../lib/escape.js';
import { icon } from '../../icons.js';
import { button, iconButton } from '../../ui.js';
import { AI_PROVIDERS, isDraftID, requirementCards } from './state.js';

// The parser drops one line break right after the opening tag: this one, so a text that
// begins with a line break keeps it.
export function textareaBody(text) {
  return `\n${esc(text ?? '')}`;
}

function requirementCard(r) {
  const id = String(r.id);
  const saved = !isDraftID(id);
  return `<article class="requirement-card" data-requirement-card-id="${esc(id)}" data-key="${esc(`req-${id}`)}">`
    + '<div class="requirement-head">'
    + `<span class="requirement-when">${icon('clock')}<span>${esc(trimText(r.created_at) || 'Agora')}</span></span>`
    + (saved ? iconButton({ iconName: 'trash', title: 'Apagar requisito', action: 'delete-requirement', data: { id } }) : '')
    + '</div>'
    + `<textarea class="input auto-textarea" rows="3" data-req-id="${esc(id)}" aria-label="Requisito">${textareaBody(r.content)}</textarea>`
    + '<div class="button-row requirement-actions">'
    + button({ label: 'Copiar', action: 'copy-requirement', iconName: 'copy', data: { id } })
    + button({ label: 'Salvar', action: 'save-requirement', variant: 'primary', iconName: 'save', data: { id } })
    + '</div></article>';
}

function requirementsPanel(state) {
  const cards = requirementCards(state);
  return '<section class="panel assistant-panel requirements-panel">'
    + '<div class="panel-head"><h2>Assistente de IA</h2><div class="button-row">'
    + button({ label: 'Diretrizes gerais', action: 'open-guidelines', iconName: 'settings' })
    + button({ label: 'Adicionar', action: 'add-requirement', variant: 'primary', iconName: 'add' })
    + '</div></div>'
    + (cards.length
      ? `<div class="requirement-list">${cards.map(requirementCard).join('')}</div>`
      : '<p class="empty-note">Nenhum requisito cadastrado</p>')
    + '</section>';
}

function flowCard(key, title, body, extraClass = '') {
  return `<article class="flow-card visible${extraClass ? ` ${extraClass}` : ''}" data-key="${esc(`flow-${key}`)}">`
    + `<h3>${esc(title)}</h3>${body}</article>`;
}

function flowCards(state) {
  const stage = state.promptStage || 0;
  const cards = [];
  const recent = state.recentAI;
  if (trimText(recent?.url)) {
    const name = trimText(recent.name) || 'IA recente';
    const at = trimText(recent.at);
    cards.push(flowCard('recent', 'Abrir Última IA',
      `<p class="muted">${esc(at ? `${name} · ${at}` : name)}</p>`
      + `<div class="button-row">${button({ label: `Abrir ${name}`, action: 'open-recent-ai', variant: 'primary', iconName: 'external' })}</div>`));
  }
  cards.push(flowCard('copy', 'Copiar o prompt',
    '<p class="muted">Comece copiando o prompt completo com base nos requisitos já salvos.</p>'
    + '<div class="button-row">'
    + button({ label: 'Copiar todos os requisitos', action: 'copy-prompt', variant: 'primary', iconName: 'copy', data: { mode: 'all' } })
    + button({ label: 'Salvar prompt', action: 'save-prompt', iconName: 'save', data: { mode: 'all' } })
    + '</div>'));
  if (stage >= 1) {
    cards.push(flowCard('providers', 'Selecione a IA que deseja usar',
      `<div class="ai-links">${AI_PROVIDERS.map((p) => button({
        label: p.name, action: 'open-ai', iconName: 'external', extraClass: 'ai-link', data: { name: p.name, url: p.url },
      })).join('')}</div>`));
  }
  if (stage >= 2) {
    const file = trimText(state.importFile);
    cards.push(flowCard('import', 'Importar aplicativo gerado',
      '<div class="button-row">'
      + button({ label: 'Selecionar arquivo', action: 'select-html-file', iconName: 'upload' })
      + (file ? `<span class="import-file">${icon('file')}<span>${esc(file)}</span></span>` : '')
      + '</div>'
      + `<textarea id="importSource" class="input import-source" rows="8" placeholder="Cole aqui o HTML gerado pela IA" spellcheck="false" aria-label="Código gerado pela IA">${textareaBody(state.importSource)}</textarea>`));
  }
  if (stage >= 3) {
    cards.push(flowCard('final', 'Disponibilizar aplicativo',
      button({ label: 'Gerar / atualizar', action: 'generate-app', variant: 'success', iconName: 'wand', extraClass: 'btn-wide' }),
      'final-step'));
  }
  return cards.join('');
}

function promptPanel(state) {
  return '<section class="panel assistant-panel prompt-panel">'
    + '<div class="panel-head"><h2>Gerar prompt</h2>'
    + button({ label: 'Executar App', action: 'launch-current-app', iconName: 'play' })
    + '</div>'
    + `<div class="flow-cards">${flowCards(state)}</div>`
    + '</section>';
}

export function renderAssistantTab(state) {
  return `<div class="assistant-tab">${requirementsPanel(state)}${promptPanel(state)}</div>`;
}
