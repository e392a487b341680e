// Dialogs of the versions tab: a version's source, a pasted source and a version's note.
import { escapeHtml as esc } from '../../lib/escape.js';
import { DATA_SERVER_SKILL, skillIsOn } from '../../lib/catalog.js';
import { button, closeButton, dialogFrame } from '../../ui.js';
import { textareaBody } from '../assistant/view.js';

// The page the app serves from: a data-server app runs PHP.
export function entryFileName(state) {
  return skillIsOn(state.appSkills, DATA_SERVER_SKILL) ? 'index.php' : 'index.html';
}

export function viewVersionSourceDialog(m) {
  return dialogFrame({
    title: 'Código-fonte da versão',
    wide: true,
    extraClass: 'source-view-modal',
    body: `<p class="muted">${esc(`Versão: ${m.name ?? ''}`)}</p>`
      + `<textarea class="input source-view" readonly rows="20" spellcheck="false" aria-label="Código-fonte">${textareaBody(m.source)}</textarea>`,
    footer: button({ label: 'Copiar', action: 'copy-version-source', iconName: 'copy' })
      + button({ label: 'Salvar como', action: 'save-version-source-file', iconName: 'save' })
      + closeButton(),
  });
}

export function pasteVersionSourceDialog(state) {
  const file = entryFileName(state);
  return dialogFrame({
    title: 'Colar código-fonte',
    wide: true,
    body: `<p>${esc(`Cole o conteúdo completo do novo ${file}. A versão atual será preservada antes da substituição.`)}</p>`
      + `<textarea id="versionSourceInput" class="input source-input" rows="12" spellcheck="false" placeholder="${esc(`Cole aqui o conteúdo do ${file}`)}" aria-label="Código-fonte">${textareaBody(state.modal.source)}</textarea>`,
    footer: closeButton('Cancelar')
      + button({ label: 'Aplicar código-fonte', action: 'save-pasted-version-source', variant: 'primary', iconName: 'check' }),
  });
}

export function versionObservationDialog(m) {
  return dialogFrame({
    title: 'Observação da versão',
    body: '<p>Defina uma observação para facilitar a identificação desta versão.</p>'
      + `<textarea id="versionObservationInput" class="input" rows="6" placeholder="Digite a observação da versão" aria-label="Observação">${textareaBody(m.observation)}</textarea>`,
    footer: closeButton('Cancelar')
      + button({ label: 'Salvar observação', action: 'save-version-observation', variant: 'primary', iconName: 'save' }),
  });
}
