// The call layer over the window shell's binding object (window.quorvel).
export const BRIDGE_MISSING = 'Esta janela não está ligada ao Quorvel';

function asError(reason) {
  if (reason instanceof Error) return reason;
  if (reason && typeof reason === 'object' && typeof reason.message === 'string') return new Error(reason.message);
  return new Error(String(reason ?? 'Falha desconhecida.'));
}

export function createBridge(host = globalThis) {
  const binding = () => {
    const q = host.quorvel;
    return q && typeof q === 'object' ? q : null;
  };
  return {
    call(name, ...args) {
      const q = binding();
      if (!q || typeof q.call !== 'function') return Promise.reject(new Error(`${BRIDGE_MISSING}: a operação ${name} não está disponível.`));
      try {
        return Promise.resolve(q.call(name, ...args)).catch((reason) => {
          throw asError(reason);
        });
      } catch (reason) {
        return Promise.reject(asError(reason));
      }
    },
    has(name) {
      const q = binding();
      try {
        return Boolean(q && typeof q.has === 'function' && q.has(name));
      } catch {
        return false;
      }
    },
    on(event, fn) {
      const q = binding();
      if (!q || typeof q.on !== 'function') return () => {};
      const off = q.on(event, fn);
      return typeof off === 'function' ? off : () => {};
    },
    emit(event, ...data) {
      const q = binding();
      if (q && typeof q.emit === 'function') q.emit(event, ...data);
    },
    runtime(name, ...args) {
      const rt = binding()?.runtime;
      if (rt && typeof rt[name] === 'function') return rt[name](...args);
      return undefined;
    },
  };
}
