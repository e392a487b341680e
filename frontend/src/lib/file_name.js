// Names read off a chosen file's path, which may come from either kind of system.
export function lastPathPart(path) {
  const text = String(path ?? '');
  return text.slice(Math.max(text.lastIndexOf('/'), text.lastIndexOf('\\')) + 1);
}

// The name an import proposes for a file without one of its own.
export function nameFromFile(path) {
  const base = lastPathPart(path);
  const dot = base.lastIndexOf('.');
  const bare = (dot >= 0 ? base.slice(0, dot) : base).trim();
  return bare.replace(/[-_]+/g, ' ').trim() || 'App importado';
}
