// Dialogs of the catalogue screens.
import { escapeHtml as esc, trimText } from '../../lib/escape.js';
import { filterSkills, skillEndpoints } from '../../lib/catalog.js';
import { MAX_ID_LENGTH } from '../../lib/slug.js';
import { icon } from '../../icons.js';
import { button, closeButton, dialogFrame } from '../../ui.js';

export function descriptionDialog(m) {
  return dialogFrame({
    title: 'Descrição completa',
    body: `<p class="pre-line">${esc(trimText(m.text) || 'Sem descrição breve')}</p>`,
    footer: closeButton(),
  });
}

export function skillDetailsDialog(m) {
  const skill = m.skill || {};
  const ends = skillEndpoints(skill);
  const doc = String(skill.prompt_text ?? '');
  return dialogFrame({
    title: trimText(skill.name) || 'Detalhes da habilidade',
    wide: true,
    body: '<div class="alert alert-info">' + icon('info')
      + '<span>Estes detalhes técnicos são de uso interno para integração ao prompt que será gerado e normalmente não é necessário copiar ou estudar nada nesta seção técnica.</span></div>'
      + '<dl class="detail-rows">'
      + `<dt>Arquivo de prompt:</dt><dd><code>${esc(skill.prompt_file)}</code></dd>`
      + `<dt>Envio:</dt><dd><code>${esc(ends.submit)}</code></dd>`
      + `<dt>Polling:</dt><dd><code>${esc(ends.poll)}</code></dd>`
      + '</dl>'
      + '<p class="muted">Para usar esta habilidade em um app, abra os Dados do app e use o botão Selecionar habilidades.</p>'
      + `<pre class="skill-doc">${esc(doc.trim() ? doc : 'Sem documentação disponível.')}</pre>`,
    footer: closeButton(),
  });
}

export function skillPickCard(skill, index) {
  const on = skill.enabled === true;
  return `<label class="pick-card${on ? ' is-on' : ''}" data-skill-card="${esc(skill.key)}">`
    + `<input type="checkbox" class="pick-check" data-skill-toggle="${esc(skill.key)}" data-index="${index}"${on ? ' checked' : ''}>`
    + '<div class="pick-main">'
    + `<div class="pick-head"><strong>${esc(skill.name)}</strong><span class="pill ${on ? 'pill-on' : 'pill-off'}" data-skill-pill>${on ? 'Ativa' : 'Inativa'}</span></div>`
    + `<p>${esc(skill.description)}</p>`
    + `<p class="muted">${esc(`Prompt: ${skill.prompt_file ?? ''}`)}</p>`
    + '</div></label>';
}

export function selectSkillsDialog(m) {
  const filter = m.filter ?? '';
  const shown = filterSkills(m.skills, filter);
  const cards = shown.length
    ? `<div class="pick-grid">${shown.map((skill) => skillPickCard(skill, m.skills.indexOf(skill))).join('')}</div>`
    : '<p class="empty-note">Nenhuma habilidade encontrada.</p>';
  return dialogFrame({
    title: 'Selecionar habilidades',
    wide: true,
    body: '<p>Selecione as habilidades que este app poderá usar. As habilidades confirmadas aqui entram automaticamente no prompt final enviado para a IA.</p>'
      + '<label class="field-caption" for="skillFilter">Filtrar habilidades</label>'
      + '<div class="filter-row">'
      + `<input id="skillFilter" class="input" type="text" placeholder="Filtrar por nome, chave, descrição ou prompt" autocomplete="off" spellcheck="false" value="${esc(filter)}">`
      + (trimText(filter) ? button({ label: 'Desfazer filtro', action: 'clear-skill-filter', variant: 'subtle' }) : '')
      + '</div>'
      + cards,
    footer: button({ label: 'Cancelar', action: 'close-modal', variant: 'subtle' })
      + button({ label: 'Confirmar seleção', action: 'confirm-select-skills', variant: 'primary', iconName: 'check' }),
  });
}

export function remoteAppDialog(m) {
  return dialogFrame({
    title: 'App remoto',
    body: '<p>Cadastre o endereço completo de um app já publicado por outro computador ou servidor.</p>'
      + '<div class="form-grid">'
      + `<label class="field"><span class="field-caption">Nome do aplicativo</span><input id="remoteAppName" class="input" type="text" autocomplete="off" value="${esc(m.name)}"></label>`
      + `<label class="field"><span class="field-caption">id_app</span><input id="remoteAppIdentifier" class="input" type="text" autocomplete="off" spellcheck="false" value="${esc(m.appID)}" maxlength="${MAX_ID_LENGTH}"></label>`
      + `<label class="field span-2"><span class="field-caption">URL do app remoto</span><input id="remoteAppURL" class="input" type="text" autocomplete="off" spellcheck="false" placeholder="http://192.168.0.10:62000/" value="${esc(m.url)}"></label>`
      + `<label class="field span-2"><span class="field-caption">Descrição breve</span><textarea id="remoteAppDescription" class="input" rows="4">${esc(m.description)}</textarea></label>`
      + '</div>',
    footer: button({ label: 'Cancelar', action: 'close-modal', variant: 'subtle' })
      + button({ label: 'Adicionar app remoto', action: 'confirm-remote-app', variant: 'primary', iconName: 'add' }),
  });
}
