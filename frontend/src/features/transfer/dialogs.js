// Dialogs of the import, the duplicate and the general backup and restore.
import { escapeHtml as esc, trimText } from '../../lib/escape.js';
import { MAX_ID_LENGTH } from '../../lib/slug.js';
import { icon } from '../../icons.js';
import { button, dialogFrame } from '../../ui.js';

export const GENERAL_RESTORE_MODES = [
  { value: 'replace', title: 'Apagar apps atuais', text: 'Remove os aplicativos cadastrados agora e usa os aplicativos do backup.' },
  { value: 'add-missing', title: 'Adicionar ausentes', text: 'Mantém os apps atuais e cadastra apenas IDs que ainda não existem.' },
  { value: 'merge-overwrite', title: 'Adicionar e sobrescrever', text: 'Mantém os apps atuais, cadastra novos IDs e sobrescreve apps com o mesmo id_app.' },
];

function textField(id, caption, value, { readOnly = false, maxLength = 0, extraClass = '' } = {}) {
  return `<label class="field${extraClass ? ` ${extraClass}` : ''}"><span class="field-caption">${esc(caption)}</span>`
    + `<input${id ? ` id="${esc(id)}"` : ''} class="input" type="text" autocomplete="off" spellcheck="false" value="${esc(value)}"`
    + `${maxLength ? ` maxlength="${maxLength}"` : ''}${readOnly ? ' readonly' : ''}></label>`;
}

function chosenFile(path) {
  return textField('', 'Arquivo selecionado', path, { readOnly: true, extraClass: 'span-2' });
}

export function importAppDialog(m) {
  const backup = m.sourceKind === 'backup';
  const text = trimText(m.message) || (backup
    ? 'O backup selecionado instalará o app e restaurará os dados dele.'
    : 'O arquivo selecionado será tratado como o arquivo principal do novo app.');
  return dialogFrame({
    title: 'Importar aplicativo',
    body: `<p>${esc(text)}</p><div class="form-grid">`
      + chosenFile(m.path)
      + textField('importAppName', 'Nome do aplicativo', m.name)
      + textField('importAppIdentifier', 'id_app', m.appID, { maxLength: MAX_ID_LENGTH })
      + `<label class="field span-2"><span class="field-caption">Descrição breve</span><textarea id="importAppDescription" class="input" rows="4">${esc(m.description)}</textarea></label>`
      + '</div>',
    footer: button({ label: 'Cancelar', action: 'close-modal', variant: 'subtle' })
      + button({ label: backup ? 'Importar backup' : 'Importar aplicativo', action: 'confirm-import-app', variant: 'primary', iconName: 'upload' }),
  });
}

export function duplicateAppDialog(m) {
  return dialogFrame({
    title: 'Duplicar aplicativo',
    body: '<p>A descrição breve, os requisitos, as habilidades e todos os arquivos da versão atual serão copiados para o novo app. Informe apenas o novo nome e o novo id_app.</p>'
      + '<div class="form-grid">'
      + textField('', 'App de origem', trimText(m.sourceName) || m.sourceID, { readOnly: true, extraClass: 'span-2' })
      + textField('duplicateAppName', 'Nome do novo aplicativo', m.name)
      + textField('duplicateAppIdentifier', 'id_app do novo aplicativo', m.appID, { maxLength: MAX_ID_LENGTH })
      + '</div>',
    footer: button({ label: 'Cancelar', action: 'close-modal', variant: 'subtle' })
      + button({ label: 'Duplicar app', action: 'confirm-duplicate-app', variant: 'primary', iconName: 'copy' }),
  });
}

export function generalBackupIntroDialog(m) {
  const busy = m.running === true;
  return dialogFrame({
    title: 'Backup geral',
    compact: true,
    hero: icon('database'),
    busy,
    body: '<p>O backup geral guarda o código-fonte e os requisitos de todos os apps atuais, os logos deles e os backups de dados que os próprios apps já geraram.</p>'
      + '<p class="muted">Os dados atuais dos usuários não entram neste arquivo: antes, faça o backup de cada app pela aba Backup dele.</p>',
    footer: button({ label: 'Cancelar', action: 'close-modal', variant: 'subtle', disabled: busy })
      + button({ label: busy ? 'Criando...' : 'Criar backup geral', action: 'confirm-general-backup', variant: 'primary', iconName: 'database', disabled: busy }),
  });
}

export function generalRestoreDialog(m) {
  const busy = m.running === true;
  const modes = GENERAL_RESTORE_MODES.map((mode) => `<label class="pick-card${m.mode === mode.value ? ' is-on' : ''}">`
    + `<input type="radio" class="pick-check" name="generalRestoreMode" value="${esc(mode.value)}"${m.mode === mode.value ? ' checked' : ''}${busy ? ' disabled' : ''}>`
    + `<div class="pick-main"><strong>${esc(mode.title)}</strong><p>${esc(mode.text)}</p></div></label>`).join('');
  return dialogFrame({
    title: 'Restaurar backup geral',
    busy,
    body: '<p>Escolha como os aplicativos do backup serão combinados com os aplicativos atuais.</p>'
      + `<div class="restore-modes" role="radiogroup" aria-label="Modo de restauração">${modes}</div>`
      + `<div class="form-grid">${chosenFile(m.path)}</div>`,
    footer: button({ label: 'Cancelar', action: 'close-modal', variant: 'subtle', disabled: busy })
      + button({ label: busy ? 'Restaurando...' : 'Restaurar backup', action: 'confirm-general-restore', variant: 'primary', iconName: 'restore', disabled: busy }),
  });
}
