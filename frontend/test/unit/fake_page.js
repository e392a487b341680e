// A minimal stand-in for the document, enough for the page's logic outside a browser.
import { navigationFeature } from '../../src/features/navigation/index.js';
import { catalogFeature } from '../../src/features/catalog/index.js';
import { viewerFeature } from '../../src/features/viewer/index.js';
import { systemFeature } from '../../src/features/system/index.js';
import { assistantFeature } from '../../src/features/assistant/index.js';
import { versionsFeature } from '../../src/features/versions/index.js';
import { transferFeature } from '../../src/features/transfer/index.js';
import { dataServerFeature } from '../../src/features/dataserver/index.js';
import { distributionFeature } from '../../src/features/distribution/index.js';

export const features = [navigationFeature, catalogFeature, viewerFeature, systemFeature, assistantFeature, versionsFeature, transferFeature, dataServerFeature, distributionFeature];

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
  // The fake container has no tree to patch: it takes the markup whole.
  const paint = (c, html) => { c.innerHTML = html; };
  return { container, doc, win, timers, env: { doc, win, paint, features } };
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
