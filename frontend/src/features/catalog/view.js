// The catalogue screens: the app list, the skill list and the details of one app.
import { escapeHtml as esc, trimText } from '../../lib/escape.js';
import {
  appCountLine, cardLogoURL, copySkills, DATA_SERVER_SKILL, descriptionPreview, filterApps, filterNeedle,
} from '../../lib/catalog.js';
import { MAX_ID_LENGTH } from '../../lib/slug.js';
import { icon } from '../../icons.js';
import { button, iconButton } from '../../ui.js';
import { cardSlice } from './virtual.js';

export const TAB_LABELS = {
  dados: 'Dados do app',
  config: 'Configurações',
  ia: 'Assistente de IA',
  versoes: 'Versões',
  backup: 'Backup',
};
const TAB_ORDER = ['dados', 'config', 'ia', 'versoes', 'backup'];

export function exampleGalleryURL(boot) {
  const explicit = trimText(boot?.example_gallery_url);
  if (explicit) return explicit;
  const site = trimText(boot?.product_site_url).replace(/\/+$/, '');
  return site ? `${site}/apps` : '';
}

// What differs from one card to another; the card's markup is made from it alone.
function cardFields(state, app) {
  const serverURL = trimText(state.boot?.server_url);
  const address = serverURL ? cardLogoURL(serverURL, app, state.logoNonce) : '';
  const preview = descriptionPreview(app.description);
  return {
    key: `app-${app.id}`,
    id: app.id,
    name: app.name,
    remote: Boolean(app.is_remote),
    logo: address && !(state.brokenImages || []).includes(address) ? address : '',
    description: preview.text,
    more: preview.truncated,
  };
}

function cardInside(f) {
  const logo = f.logo
    ? `<img class="app-logo" src="${esc(f.logo)}" alt="${esc(`Logo do app ${f.name ?? ''}`)}" draggable="false" data-fallback>`
    : '';
  const description = f.more
    ? `<button type="button" class="app-card-desc app-card-desc-more" data-action="show-description" data-id="${esc(f.id)}" title="Ver descrição completa">${esc(f.description)}</button>`
    : `<p class="app-card-desc">${esc(f.description)}</p>`;
  return `<div class="app-card-icon${logo ? ' has-logo' : ''}">${logo}<span class="app-icon-fallback">${icon('app')}</span></div>`
    + '<div class="app-card-main">'
    + `<h3 class="app-card-name">${esc(f.name)}${f.remote ? ' <span class="badge badge-remote">App Remoto</span>' : ''}</h3>`
    + description
    + `<code class="id-chip">${esc(f.id)}</code>`
    + '</div><div class="app-card-actions">'
    + button({ label: 'Executar', action: 'launch-app', variant: 'primary', iconName: 'play', data: { id: f.id } })
    + button({ label: 'Detalhes', action: 'open-details', iconName: 'info', data: { id: f.id } })
    + '</div>';
}

function cardMarkup(f) {
  return `<article class="app-card" data-key="${esc(f.key)}">${cardInside(f)}</article>`;
}

function setText(node, text) {
  if (node.nodeValue !== text) node.nodeValue = text;
}

function setAttr(el, name, value) {
  if (el.getAttribute(name) !== value) el.setAttribute(name, value);
}

// Brings a drawn card to another app in place, setting only its texts and values, when
// both have the same parts (a logo, the remote badge, a long description) and none of
// its buttons is marked busy; false otherwise. Far cheaper than building the card's
// elements from markup and comparing them, which a keystroke would do for every card.
function patchCard(el, f) {
  const [iconBox, main, actions] = el.children;
  const img = iconBox?.firstElementChild?.tagName === 'IMG' ? iconBox.firstElementChild : null;
  const [name, desc, chip] = main ? main.children : [];
  const buttons = actions ? [...actions.children] : [];
  const nameText = `${f.name ?? ''}${f.remote ? ' ' : ''}`;
  const id = String(f.id ?? '');
  if (!name || !desc || !chip || buttons.length !== 2 || !nameText || !id) return false;
  if (Boolean(img) !== Boolean(f.logo) || (img && (img.hidden || !iconBox.classList.contains('has-logo')))) return false;
  if (Boolean(name.querySelector('.badge-remote')) !== f.remote || (desc.tagName === 'BUTTON') !== f.more) return false;
  if (buttons.some((b) => b.disabled || b.hasAttribute('aria-busy'))) return false;
  const texts = [name.firstChild, desc.firstChild, chip.firstChild];
  if (texts.some((n) => n?.nodeType !== 3) || name.childNodes.length !== (f.remote ? 2 : 1)) return false;
  setText(texts[0], nameText);
  setText(texts[1], f.description);
  setText(texts[2], id);
  if (img) {
    setAttr(img, 'src', f.logo);
    setAttr(img, 'alt', `Logo do app ${f.name ?? ''}`);
  }
  if (f.more) setAttr(desc, 'data-id', id);
  for (const b of buttons) setAttr(b, 'data-id', id);
  return true;
}

// Whether the drawn cards can be brought to the new ones place by place: each keeps its
// app or passes to an app no drawn card shows, and none holds the focus. A scroll by a
// few rows keeps most cards under other places: the patcher then moves nothing.
function patchableInPlace(live, fields, active) {
  if (live.some((el) => el.tagName !== 'ARTICLE' || (active && el.contains(active)))) return false;
  const liveKeys = new Set(live.map((el) => el.getAttribute('data-key')));
  const keys = new Set(fields.map((f) => f.key));
  return fields.every((f, i) => {
    const key = live[i]?.getAttribute('data-key');
    return key === f.key || ((key === undefined || !keys.has(key)) && !liveKeys.has(f.key));
  }) && live.slice(fields.length).every((el) => !keys.has(el.getAttribute('data-key')));
}

// The grid's cards brought to the new ones, place by place; false when the patcher must do it.
function patchCards(page, grid, fields) {
  const live = [...grid.children];
  if (!patchableInPlace(live, fields, page.doc.activeElement)) return false;
  let extra = '';
  fields.forEach((f, i) => {
    const el = live[i];
    if (!el) {
      extra += cardMarkup(f);
      return;
    }
    setAttr(el, 'data-key', f.key);
    if (!patchCard(el, f)) page.paintInto(el, cardInside(f));
  });
  for (const el of live.slice(fields.length)) el.remove();
  if (extra) grid.insertAdjacentHTML('beforeend', extra);
  page.markBusyIn(grid);
  return true;
}

function welcomePanel(state) {
  const gallery = exampleGalleryURL(state.boot);
  return '<section class="panel welcome-panel">'
    + '<h2>Crie ou ative seu primeiro aplicativo!</h2>'
    + '<p class="welcome-line">Bem-vindo ao Quorvel. Comece criando um app com a ajuda de uma IA ou aproveite um app pronto da galeria.</p>'
    + '<div class="welcome-columns">'
    + '<div class="welcome-col">'
    + '<h3>Criação e Desenvolvimento</h3>'
    + '<ul class="benefit-list">'
    + `<li>${icon('check')}<span>Descreva o app e o Quorvel monta o pedido para a IA.</span></li>`
    + `<li>${icon('check')}<span>Cada versão fica guardada e pode ser restaurada.</span></li>`
    + `<li>${icon('check')}<span>Os apps rodam em janelas próprias, no seu computador.</span></li>`
    + '</ul><div class="button-row">'
    + button({ label: 'Via Assistente de IA', action: 'new-app-assisted', variant: 'primary', iconName: 'wand' })
    + button({ label: 'Importar Arquivo', action: 'new-app-import', iconName: 'upload' })
    + '</div></div>'
    + '<div class="welcome-col">'
    + '<h3>Central de Exemplos &amp; Apps Prontos</h3>'
    + button({ label: 'Acessar Galeria de Exemplos', action: 'open-link', variant: 'primary', iconName: 'external', data: { url: gallery } })
    + '<ol class="step-list">'
    + '<li>Abra a página da galeria de exemplos.</li>'
    + '<li>Escolha um app e copie o endereço dele com o botão "Copiar URL".</li>'
    + '<li>Aqui no Quorvel, clique em "Novo app" na barra de ferramentas e depois em "App remoto".</li>'
    + '<li>Cole o endereço copiado e salve.</li>'
    + '</ol></div></div></section>';
}

// Scrolling draws the list again with the same apps and filter, and a keystroke often
// brings back a text typed before: the filter keeps what it found (lib/catalog.js).
function visibleApps(apps, filter) {
  return filterNeedle(filter) ? filterApps(apps, filter) : (apps || []);
}

// The drawn cards of the grid and the padding that stands for the rows left out.
function gridParts(state, visible) {
  const slice = cardSlice(visible.length, state.appWindow, state.appLayout);
  const fields = visible.slice(slice.first, slice.last).map((app) => cardFields(state, app));
  return {
    padding: slice.top || slice.bottom ? `padding-top:${slice.top}px;padding-bottom:${slice.bottom}px` : '',
    fields,
    cards: fields.map(cardMarkup).join(''),
  };
}

// The cards each grid in the page holds, as the markup last drawn into it: a redraw
// that would draw the same leaves the grid alone. `built` is what the last full draw
// put into its grid.
const drawnCards = new WeakMap();
let built = '';

function clearFilterButton() {
  return button({ label: 'Limpar', action: 'clear-app-filter', variant: 'subtle' });
}

function appGrid(state, visible) {
  const { padding, cards } = gridParts(state, visible);
  built = cards;
  return `<div class="app-grid" data-total="${visible.length}" data-recycle${padding ? ` style="${padding}"` : ''}>${cards}</div>`;
}

// After a full draw: what its grid now holds.
export function rememberAppGrid(page) {
  const grid = page.container.querySelector('.list-screen > .app-grid[data-total]');
  if (grid) drawnCards.set(grid, built);
}

// A filter keystroke or a scroll changes only the cards, the count line and whether the
// clear button shows: they are brought up to date in place, leaving the rest of the
// page unbuilt and untouched. False when more than that would change (the list screen
// is not the one shown, the welcome panel comes or goes): the page is then drawn whole.
export function redrawAppList(page) {
  const state = page.state;
  const screen = state.view === 'list' && !state.loading && !state.fatalError
    ? page.container.querySelector('.list-screen') : null;
  const grid = screen?.querySelector(':scope > .app-grid[data-total]');
  const count = screen?.querySelector('.count-line');
  if (!grid || !count) return false;
  const visible = visibleApps(state.apps, state.appFilter);
  const row = screen.querySelector('.filter-row');
  if (!visible.length || !row) return false;
  const clear = row.querySelector('[data-action="clear-app-filter"]');
  if ((state.appFilter ?? '') === '') clear?.remove();
  else if (!clear) row.insertAdjacentHTML('beforeend', clearFilterButton());
  const line = appCountLine(visible.length, (state.apps || []).length);
  if (count.textContent !== line) count.textContent = line;
  const { padding, fields, cards } = gridParts(state, visible);
  const total = String(visible.length);
  if (grid.getAttribute('data-total') !== total) grid.setAttribute('data-total', total);
  if ((grid.getAttribute('style') ?? '') !== padding) {
    if (padding) grid.setAttribute('style', padding);
    else grid.removeAttribute('style');
  }
  if (drawnCards.get(grid) !== cards) {
    if (!patchCards(page, grid, fields)) page.paintInto(grid, cards, { recycle: true });
    drawnCards.set(grid, cards);
  }
  return true;
}

export function renderAppList(state) {
  const visible = visibleApps(state.apps, state.appFilter);
  const filter = state.appFilter ?? '';
  const cards = visible.length ? appGrid(state, visible) : welcomePanel(state);
  return '<section class="content-area list-screen" data-key="screen-list">'
    + '<div class="screen-head"><div>'
    + '<h1>Meus Apps</h1>'
    + `<p class="count-line">${esc(appCountLine(visible.length, (state.apps || []).length))}</p>`
    + '</div>'
    + button({ label: 'Atualizar', action: 'refresh-apps', iconName: 'restore' })
    + '</div>'
    + '<div class="panel filter-panel">'
    + '<label class="field-caption" for="appFilter">Buscar app</label>'
    + '<div class="filter-row">'
    + `<input id="appFilter" class="input" type="text" placeholder="Filtrar por nome, ID ou descrição" autocomplete="off" spellcheck="false" value="${esc(filter)}">`
    + (filter !== '' ? clearFilterButton() : '')
    + '</div></div>'
    + cards
    + '</section>';
}

export function renderSkillList(state) {
  const skills = state.skillCatalog || [];
  const cards = skills.length
    ? `<div class="skill-grid">${skills.map((skill) => '<article class="skill-card">'
      + `<div class="skill-card-icon">${icon('wand')}</div>`
      + `<div class="skill-card-main"><h3>${esc(skill.name)}</h3><p>${esc(skill.description)}</p></div>`
      + button({ label: 'Detalhes', action: 'open-skill-details', iconName: 'info', data: { key: skill.key } })
      + '</article>').join('')}</div>`
    : '<p class="empty-note">Nenhuma habilidade disponível.</p>';
  return '<section class="content-area skills-screen" data-key="screen-skills">'
    + '<div class="screen-head"><div><h1>Habilidades</h1><p class="count-line">Funções extras para uso via API interna</p></div></div>'
    + cards
    + '</section>';
}

function tabBar(state) {
  const app = state.currentApp;
  const tabs = app?.is_remote ? ['dados'] : TAB_ORDER;
  return '<nav class="tab-bar" aria-label="Seções do app">'
    + tabs.map((key) => {
      const active = state.tab === key || (key === 'dados' && !TAB_LABELS[state.tab]);
      const disabled = !app && key !== 'dados';
      return `<button type="button" class="tab-button${active ? ' active' : ''}" data-action="set-tab" data-tab="${key}"${disabled ? ' disabled' : ''}${active ? ' aria-current="page"' : ''}>${esc(TAB_LABELS[key])}</button>`;
    }).join('')
    + '</nav>';
}

function visibleSkills(state) {
  return state.appSkills && state.appSkills.length ? state.appSkills : copySkills(state.skillCatalog);
}

function dadosTab(state) {
  const app = state.currentApp;
  const draft = state.draft || {};
  const actions = [];
  if (app) {
    actions.push(button({ label: 'Pasta', action: 'open-app-location', iconName: 'folder' }));
    actions.push(button({ label: 'Duplicar', action: 'open-duplicate-app', iconName: 'copy' }));
    actions.push(button({ label: 'Excluir', action: 'delete-current-app', variant: 'danger', iconName: 'trash' }));
  }
  actions.push(button({ label: 'Salvar', action: 'save-app', variant: 'primary', iconName: 'save' }));
  let html = '<section class="panel form-panel"><div class="form-grid">'
    + `<label class="field"><span class="field-caption">Nome do aplicativo</span><input id="appName" class="input" type="text" autocomplete="off" value="${esc(draft.name)}"${app ? '' : ' data-autofocus'}></label>`
    + `<label class="field"><span class="field-caption">Identificador único</span><input id="appID" class="input" type="text" autocomplete="off" spellcheck="false" value="${esc(draft.id)}"${app ? ' disabled' : ''} maxlength="${MAX_ID_LENGTH}"></label>`
    + `<label class="field span-2"><span class="field-caption">Descrição breve</span><textarea id="appDescription" class="input" rows="4">${esc(draft.description)}</textarea></label>`
    + `</div><div class="form-actions">${actions.join('')}</div></section>`;
  if (!app?.is_remote) {
    const enabled = visibleSkills(state).filter((skill) => skill.enabled === true);
    const cards = enabled.length
      ? `<div class="selected-skills">${enabled.map((skill) => '<article class="selected-skill-card">'
        + `<div class="selected-skill-head"><h3>${esc(skill.name)}</h3><span class="pill pill-on">Ativa</span></div>`
        + `<p>${esc(skill.description)}</p>`
        + `<p class="muted">${esc(`Prompt: ${skill.prompt_file ?? ''}`)}</p>`
        + '<div class="button-row">'
        + button({ label: 'Detalhes', action: 'open-skill-details', iconName: 'info', data: { key: skill.key } })
        + iconButton({ iconName: 'trash', title: 'Remover habilidade', action: 'remove-selected-skill', data: { key: skill.key } })
        + '</div></article>').join('')}</div>`
      : '<p class="empty-note">Nenhuma habilidade selecionada.</p>';
    html += '<section class="panel skills-panel">'
      + '<div class="panel-head"><h2>Habilidades integradas</h2>'
      + button({ label: 'Selecionar habilidades', action: 'open-select-skills', variant: 'primary', iconName: 'wand' })
      + '</div>'
      + '<p class="muted">As habilidades confirmadas aqui entram automaticamente no prompt final enviado para a IA.</p>'
      + cards
      + '</section>';
  }
  return html;
}

function configCard(title, sentence, buttons) {
  return `<article class="panel config-card"><h3>${esc(title)}</h3><p>${esc(sentence)}</p><div class="button-row">${buttons.join('')}</div></article>`;
}

function configTab(state, services = {}) {
  const cards = [];
  if (visibleSkills(state).some((s) => s.key === DATA_SERVER_SKILL && s.enabled === true)) {
    cards.push(configCard('Servidor de dados', 'Ative ou desative o servidor PHP/SQLite deste app e copie o endereço para outros computadores.', [
      button({ label: 'Servidor de dados', action: 'open-data-server', variant: 'primary', iconName: 'database' }),
    ]));
  }
  cards.push(configCard('Criar atalho', 'Coloque um atalho do app na área de trabalho e defina o logo que ele mostra.', [
    button({ label: 'Criar atalho na área de trabalho', action: 'create-shortcut', iconName: 'external' }),
    button({ label: 'Definir logo do app', action: 'configure-app-logo', iconName: 'file' }),
  ]));
  cards.push(configCard('Duplicar app', 'Crie uma cópia deste app com outro nome e identificador.', [
    button({ label: 'Duplicar app', action: 'open-duplicate-app', iconName: 'copy' }),
  ]));
  cards.push(configCard('Arquivos do aplicativo', 'Abra a pasta onde ficam os arquivos deste app.', [
    button({ label: 'Abrir pasta do app', action: 'open-app-location', iconName: 'folder' }),
  ]));
  // The distribution feature draws its own card.
  if (services.distributionCard) cards.push(services.distributionCard(state));
  return `<div class="config-grid">${cards.join('')}</div>`;
}

function tabContent(state, tabs, services) {
  if (state.tab === 'config') return configTab(state, services);
  const contributed = tabs[state.tab];
  if (contributed) return contributed(state);
  if (state.tab in TAB_LABELS && state.tab !== 'dados') {
    return `<section class="panel"><h2>${esc(TAB_LABELS[state.tab])}</h2></section>`;
  }
  return dadosTab(state);
}

// Tabs other features draw come in reg.tabs.
export function renderDetails(state, reg = {}) {
  const app = state.currentApp;
  const label = TAB_LABELS[state.tab] || TAB_LABELS.dados;
  const title = app ? app.name : 'Novo app';
  const subtitle = app ? (trimText(app.description) || app.id) : 'Identificador e pasta interna';
  return `<section class="content-area details-screen" data-key="${esc(`screen-details-${app ? app.id : ''}`)}">`
    + '<div class="back-bar">'
    + button({ label: 'Voltar para Meus Apps', action: 'go-list', variant: 'ghost', iconName: 'back' })
    + `<span class="back-bar-where">${esc(`Você está em ${label}`)}</span>`
    + '</div>'
    + `<header class="details-head"><div class="details-icon">${icon('app')}</div><div><h1>${esc(title)}</h1><p class="muted">${esc(subtitle)}</p></div></header>`
    + tabBar(state)
    + `<div class="tab-content">${tabContent(state, reg.tabs || {}, reg.services || {})}</div>`
    + '</section>';
}
