// The assistant tab's dialogs: the general guidelines, the first-use hint and the
// reference file to attach.
import { escapeHtml as esc } from '../../lib/escape.js';
import { icon } from '../../icons.js';
import { button, closeButton, dialogFrame } from '../../ui.js';
import { textareaBody } from './view.js';

export function guidelinesDialog(state) {
  return dialogFrame({
    title: 'Diretrizes gerais',
    wide: true,
    body: '<p class="muted">Estas diretrizes entram no começo de todo prompt, em qualquer app.</p>'
      + `<textarea id="generalGuidelines" class="input" rows="12" aria-label="Diretrizes gerais">${textareaBody(state.generalGuidelines)}</textarea>`,
    footer: closeButton('Cancelar')
      + button({ label: 'Salvar', action: 'save-guidelines', variant: 'primary', iconName: 'save' }),
  });
}

export function aiFirstUseDialog() {
  return dialogFrame({
    title: 'Antes de abrir a IA',
    compact: true,
    hero: icon('info'),
    body: '<p>O prompt, já adaptado com as diretrizes para criar o seu app, está na área de transferência: cole-o na conversa com a IA.</p>'
      + '<p>Quando a IA entregar o resultado, copie-o e cole no campo que vai aparecer mais abaixo nesta tela para gerar o aplicativo.</p>',
    footer: button({ label: 'Preciso de suporte', action: 'ai-first-use-support', variant: 'subtle' })
      + button({ label: 'Entendi', action: 'ai-first-use-continue', variant: 'primary' }),
  });
}

export function aiHintDialog(m) {
  return dialogFrame({
    title: 'Arquivo de referência pronto',
    body: '<p>Arraste ou anexe este arquivo ao prompt da IA, para que ela use a versão atual do app como referência para as alterações.</p>'
      + '<label class="field"><span class="field-caption">Caminho completo do arquivo</span>'
      + `<input class="input" type="text" readonly value="${esc(m.path)}" spellcheck="false"></label>`,
    footer: button({ label: 'Copiar caminho', action: 'copy-modal-path', iconName: 'copy' }) + closeButton(),
  });
}
