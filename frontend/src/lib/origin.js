// Which window messages the page listens to.
export function originOf(address) {
  try {
    const url = new URL(String(address ?? '').trim());
    if (url.protocol !== 'http:' && url.protocol !== 'https:') return '';
    return url.origin;
  } catch {
    return '';
  }
}

// A task page may speak only from the local server's origin and only from the frame
// this page opened for it; anything else is dropped without a trace.
export function isTaskMessage(event, serverURL, expectedSource) {
  if (!event || !expectedSource) return false;
  const origin = originOf(serverURL);
  if (!origin || event.origin !== origin) return false;
  if (event.source !== expectedSource) return false;
  const data = event.data;
  return data !== null && typeof data === 'object' && !Array.isArray(data) && data.source === 'quorvel-task';
}

export function taskMessageToast(data) {
  const name = String(data?.backupName ?? '').trim();
  if (data?.ok === true) {
    switch (data.task) {
      case 'backup':
        return name ? `Backup criado: ${name}` : 'Backup criado com sucesso.';
      case 'backup-general':
        return name ? `Backup geral criado: ${name}` : 'Backup geral criado com sucesso.';
      case 'restore':
        return 'Backup restaurado com sucesso.';
      case 'restore-general':
        return 'Backup geral restaurado com sucesso.';
      default:
        break;
    }
  }
  const message = String(data?.message ?? '').trim();
  return message || 'Falha ao concluir a operação.';
}

// An event without its record gives the marker alone.
export function hotkeyMessage(record) {
  if (!record || typeof record !== 'object') return { source: 'quorvel', type: 'global-hotkey' };
  const r = record;
  return {
    source: 'quorvel',
    type: 'global-hotkey',
    id: r.id,
    accelerator: r.accelerator,
    function_name: r.function_name,
    target: r.target,
    window_action: r.window_action,
    payload: r.payload,
  };
}

// Only web addresses become a frame's src: a javascript: or data: address would run
// inside the front end's own document.
export function safeFrameURL(address) {
  const text = String(address ?? '').trim();
  try {
    const url = new URL(text);
    if (url.protocol === 'http:' || url.protocol === 'https:') return text;
  } catch {
    // falls through
  }
  return 'about:blank';
}

export function isWebURL(address) {
  return /^https?:\/\//i.test(String(address ?? '').trim());
}
