// Every text from data goes through here before it enters HTML text or an attribute.
const REFS = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#039;' };

export function escapeHtml(value) {
  if (value === null || value === undefined) return '';
  return String(value).replace(/[&<>"']/g, (ch) => REFS[ch]);
}

export function trimText(value) {
  return value === null || value === undefined ? '' : String(value).trim();
}
