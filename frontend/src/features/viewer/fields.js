// Ticking backups in the restore dialog.
export function viewerFields(page, event) {
  const el = event.target;
  const m = page.state.modal;
  if (event.type !== 'change' || !(el instanceof Element) || m?.kind !== 'distributed-restore-backup') return false;
  if (el.id === 'distributedRestoreSelectAll') {
    m.selectedBackups = el.checked ? (m.backups || []).map((b) => b.name) : [];
    return true;
  }
  if (el.matches('[data-backup-select]')) {
    const name = el.dataset.backupSelect;
    const set = new Set(m.selectedBackups || []);
    if (el.checked) set.add(name);
    else set.delete(name);
    m.selectedBackups = [...set];
    return true;
  }
  return false;
}
