// Identifier shapes shown in the id fields; the back end's rule stays the authority.
// Identifiers name folders and the files made from them, so they stay far below the
// 255 bytes a file name may have.
export const MAX_ID_LENGTH = 64;

function baseSlug(text) {
  return String(text ?? '')
    .normalize('NFD')
    .replace(/[\u0300-\u036f]/g, '')
    .replace(/ç/g, 'c')
    .replace(/Ç/g, 'c')
    .toLowerCase();
}

export function finalSlug(text) {
  return baseSlug(text).replace(/[^a-z0-9]+/g, '-').replace(/^-+/, '').slice(0, MAX_ID_LENGTH).replace(/-+$/, '');
}

// While typing a trailing dash must stay, or "minha-" could never become "minha-loja".
export function typingSlug(text) {
  return baseSlug(text).replace(/[^a-z0-9-]+/g, '-').replace(/-+/g, '-').replace(/^-+/, '').slice(0, MAX_ID_LENGTH);
}
