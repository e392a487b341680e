// Typing in the versions dialogs keeps the text in the dialog's record, without a draw.
export function versionFields(page, event) {
  const el = event.target;
  if (event.type !== 'input' || !(el instanceof Element)) return false;
  const m = page.state.modal;
  if (el.id === 'versionSourceInput' && m?.kind === 'paste-version-source') m.source = el.value;
  else if (el.id === 'versionObservationInput' && m?.kind === 'edit-version-observation') m.observation = el.value;
  return false;
}
