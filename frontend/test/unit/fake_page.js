// A minimal stand-in for the document, enough for the shell's logic outside a browser.
export function fakePage() {
  const container = {
    innerHTML: '',
    children: [],
    querySelector: () => null,
    querySelectorAll: () => [],
  };
  const doc = { getElementById: (id) => (id === 'app' ? container : null), activeElement: null };
  const timers = [];
  const win = {
    location: { replaced: null, replace(url) { this.replaced = url; } },
    setTimeout: (fn, ms) => { timers.push({ fn, ms }); return timers.length; },
    clearTimeout: () => {},
    addEventListener: () => {},
    confirm: () => true,
  };
  return { container, doc, win, timers };
}

// A scripted back end: answers by operation name, records every call.
export function fakeBridge(answers = {}, bound = Object.keys(answers)) {
  const calls = [];
  const emitted = [];
  const handlers = {};
  return {
    calls,
    emitted,
    handlers,
    call(name, ...args) {
      calls.push([name, ...args]);
      const a = answers[name];
      if (a instanceof Error) return Promise.reject(a);
      return Promise.resolve(typeof a === 'function' ? a(...args) : a);
    },
    has: (name) => bound.includes(name),
    on(event, fn) { (handlers[event] ||= []).push(fn); return () => {}; },
    emit(event, ...data) { emitted.push([event, ...data]); },
  };
}
