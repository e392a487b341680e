// Identifier shapes shown in the id fields; the back end's rule stays the authority.
function baseSlug(text) {
  return String(text ?? '')
    .normalize('NFD')
    .replace(/[\u0300-\u036f]/g, '')
    .replace(/ç/g, 'c')
    .replace(/Ç/g, 'c')
    .toLowerCase();
}

export function finalSlug(text) {
  return baseSlug(text).replace(/[^a-z0-9]+/g, '-').replace(/^-+|-+$/g, '');
}

// While typing a trailing dash must stay, or "minha-" could never become "minha-loja".
export function typingSlug(text) {
  return baseSlug(text).replace(/[^a-z0-9-]+/g, '-').replace(/-+/g, '-').replace(/^-+/, '');
}
