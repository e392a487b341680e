// The page: the features it is given, the one dispatch every change goes through, the
// render rule, detail loads, window messages and the start sequence.
//
// A feature is a plain record: `state()` (its keys of the state object), `actions`
// (data-action name -> handler), `fields` (input and change handler), `dialogs`
// (modal kind -> markup), `views` (manager view -> markup), `tabs` (details tab ->
// markup), `shells` (which shell draws a launch mode), `events` (bridge event ->
// handler), `afterRender`, `services`.
// Handlers only change the state; the dispatch renders when a handler returns and
// again when the promise it returned settles.
import { trimText } from '../lib/escape.js';
import { copySkills } from '../lib/catalog.js';
import { isTaskMessage, isWebURL, taskMessageToast } from '../lib/origin.js';
import { pageDialogs } from './dialogs.js';
import {
  focusInto, isTextField, markBusy, placeMenus, placeToast, rememberField, restoreField, topDialog, trapTab,
} from './dom.js';
import { layersMarkup } from './layers.js';
import { morph } from './morph.js';
import { renderFatal, renderLoading } from './screens.js';
import { createState, isAddressMode, isViewerMode, launchAppID, launchMode } from './state.js';

export const DEFAULT_TOAST_MS = 3200;
// What a field handler returns when it brought its part of the screen up to date
// itself (true: it changed the state, and the page is drawn).
export const DRAWN = 'drawn';
// The build's own product page, for a start state that carries none.
export const PRODUCT_SITE_URL = 'https://www.quorvel.example';
export const AI_FALLBACK_ERROR = 'Não foi possível abrir a IA interna.';

const DETAIL_PARTS = ['requirements', 'versions', 'backups', 'guidelines', 'recentAI', 'skills'];
const TAB_PARTS = {
  ia: ['requirements', 'versions', 'guidelines', 'recentAI', 'skills'],
  versoes: ['versions'],
  backup: ['backups'],
};

export function detailPartsForTab(tab) {
  return TAB_PARTS[tab] || ['skills'];
}

// The actions of the page's own frame: dropdown menus, the dialog frame, the toast and
// the confirmation.
const pageActions = {
  'toggle-menu': (page, el) => {
    const id = el.dataset.menu || null;
    page.state.menu = page.state.menu === id ? null : id;
  },
  'close-modal': (page) => page.closeModal(),
  'dismiss-toast': (page) => page.showToast(''),
  'confirm-accept': (page) => page.answerConfirm(true),
  'confirm-cancel': (page) => page.answerConfirm(false),
};

// What a button started, by its action and values: the same button is busy, another
// card's is not.
export function busyKey(el) {
  return JSON.stringify(Object.entries(el.dataset).sort(([a], [b]) => (a < b ? -1 : 1)));
}

// Where the page is: a change of it opens the new screen at its top.
function screenKey(state) {
  return [shellKind(state), state.view, state.currentApp?.id ?? '', state.tab ?? ''].join('|');
}

// How many dialogs lie over the screen, and which.
function layerOf(state) {
  const dialog = state.generatingDistribution ? 'distribution-overlay' : state.modal?.kind;
  const keys = [dialog ? `dialog-${dialog}` : '', state.confirm ? 'confirm' : ''].filter(Boolean);
  return { depth: keys.length, key: keys.join('|') };
}

function addAll(target, entries, what) {
  for (const [name, value] of Object.entries(entries || {})) {
    if (name in target) throw new Error(`${what} "${name}" given twice`);
    target[name] = value;
  }
}

export function registryOf(features) {
  const reg = {
    actions: { ...pageActions },
    fields: [],
    dialogs: { ...pageDialogs },
    views: {},
    tabs: {},
    shells: { fatal: renderFatal, loading: renderLoading },
    afterRender: [],
    services: {},
    events: {},
  };
  for (const f of features) {
    addAll(reg.actions, f.actions, 'action');
    addAll(reg.dialogs, f.dialogs, 'dialog');
    addAll(reg.views, f.views, 'view');
    addAll(reg.tabs, f.tabs, 'tab');
    addAll(reg.shells, f.shells, 'shell');
    addAll(reg.services, f.services, 'service');
    addAll(reg.events, f.events, 'event');
    if (f.fields) reg.fields.push(f.fields);
    if (f.afterRender) reg.afterRender.push(f.afterRender);
  }
  return reg;
}

// Which shell the page shows, in the order of the render rule.
export function shellKind(state) {
  if (state.fatalError) return 'fatal';
  if (state.loading) return 'loading';
  if (trimText(state.boot?.startup_error)) return 'startup-error';
  if (isAddressMode(state)) return 'internal-browser';
  if (isViewerMode(state)) return 'viewer';
  return 'manager';
}

export function createPage({ doc = document, win = window, bridge, features = [], paint = morph, fetchImpl }) {
  const reg = registryOf(features);
  const state = createState(features);
  const container = doc.getElementById('app');
  let toastTimer = null;
  const page = {
    state,
    bridge,
    doc,
    win,
    container,
    registry: reg,
    services: reg.services,
    fetch: fetchImpl || ((...a) => win.fetch(...a)),
    productSiteURL: PRODUCT_SITE_URL,
  };

  const call = (name, ...args) => bridge.call(name, ...args);
  page.call = call;
  // A read whose operation this build does not bind leaves its part of the screen empty.
  const read = (name, ...args) => (bridge.has(name) ? call(name, ...args) : Promise.resolve(null));
  page.read = read;

  function markup() {
    const kind = shellKind(state);
    const draw = reg.shells[kind];
    if (!draw) return '';
    if (kind === 'fatal' || kind === 'loading') return draw(state, reg);
    return draw(state, reg, layersMarkup(state, reg.dialogs));
  }

  // What the last draw showed, and the elements that held the focus when each open
  // dialog opened, to give it back when they close.
  let shown = { screen: '', layer: { depth: 0, key: '' } };
  const openers = [];

  function moveFocus(before, kept) {
    const screen = screenKey(state);
    const layer = layerOf(state);
    const dialog = topDialog(container);
    if (layer.key !== shown.layer.key) {
      if (layer.depth > shown.layer.depth) {
        openers.push(before);
        if (dialog) focusInto(dialog);
      } else if (layer.depth < shown.layer.depth) {
        const back = openers.splice(layer.depth).find((el) => el && el.isConnected && el !== doc.body);
        if (back && (!dialog || dialog.contains(back))) back.focus({ preventScroll: true });
        else if (dialog) focusInto(dialog);
      } else if (dialog) {
        focusInto(dialog);
      }
    } else if (screen !== shown.screen && !dialog) {
      container.querySelector('[data-autofocus]')?.focus({ preventScroll: true });
    } else {
      restoreField(doc, kept);
    }
    if (screen !== shown.screen && typeof win.scrollTo === 'function') win.scrollTo(0, 0);
    shown = { screen, layer };
  }

  // Where the toast and open menus lie depends on what the window shows of the page.
  function placeOverlays() {
    placeMenus(container, win);
    placeToast(container, win);
  }

  function render() {
    const before = doc.activeElement;
    const kept = rememberField(doc);
    paint(container, markup());
    for (const area of container.querySelectorAll('textarea.auto-textarea')) {
      area.style.height = 'auto';
      area.style.height = `${area.scrollHeight}px`;
    }
    markBusy(container, state.busy, busyKey);
    for (const after of reg.afterRender) after(page);
    moveFocus(before, kept);
    placeOverlays();
  }
  page.render = render;

  // One element's content brought up to date without drawing the page: for a part
  // that changes often and alone (the cards as the filter is typed).
  page.markBusyIn = (el) => markBusy(el, state.busy, busyKey);
  page.paintInto = (el, html, options) => {
    paint(el, html, options);
    page.markBusyIn(el);
  };

  function failureText(err) {
    return trimText(err?.message ?? err) || 'Falha ao concluir a operação.';
  }
  page.failureText = failureText;

  // Runs one handler: its failure becomes a toast; the page is drawn when it returns
  // and, for a handler that waits, once more when it ends. While it waits, the button
  // that started it (busy) is marked busy and takes no click.
  function run(busy, handler, args) {
    if (busy) state.busy.push(busy);
    const done = () => {
      if (busy) state.busy = state.busy.filter((k) => k !== busy);
    };
    let result;
    try {
      result = handler(page, ...args);
    } catch (err) {
      done();
      showToast(failureText(err));
      render();
      return Promise.resolve();
    }
    if (!result || typeof result.then !== 'function') {
      done();
      render();
      return Promise.resolve();
    }
    render();
    return result.then(() => {
      done();
      render();
    }, (err) => {
      done();
      showToast(failureText(err));
      render();
    });
  }
  const dispatch = (handler, ...args) => run('', handler, args);
  page.dispatch = dispatch;

  // Waits in an action; the page stays usable meanwhile.
  page.pause = (ms) => new Promise((resolve) => { win.setTimeout(resolve, ms); });

  // Asks in the page's own dialog; yields whether the user confirmed.
  page.confirm = (question) => new Promise((resolve) => {
    if (state.confirm) state.confirm.resolve(false);
    state.confirm = { ...question, resolve };
    render();
  });
  page.answerConfirm = (yes) => {
    const asked = state.confirm;
    state.confirm = null;
    if (asked) asked.resolve(yes);
  };

  function showToast(text, duration) {
    state.toast = String(text ?? '');
    const ms = Number.isFinite(duration) && duration > 0 ? duration : DEFAULT_TOAST_MS;
    if (toastTimer) win.clearTimeout(toastTimer);
    toastTimer = null;
    if (!state.toast) return;
    toastTimer = win.setTimeout(() => {
      toastTimer = null;
      dispatch(() => { state.toast = ''; });
    }, ms);
  }
  page.showToast = showToast;

  page.closeMenu = () => { state.menu = null; };
  page.closeModal = () => { state.modal = null; };

  // With the list already read (the start's), or reading it.
  async function refreshApps(listed) {
    const apps = listed === undefined ? await call('ListApps') : listed;
    state.apps = Array.isArray(apps) ? apps : [];
    if (state.currentApp) {
      const listed = state.apps.find((a) => a.id === state.currentApp.id);
      if (listed) state.currentApp = listed;
    }
  }
  page.refreshApps = refreshApps;

  async function loadDetails(parts) {
    const app = state.currentApp;
    if (!app) return false;
    state.detailLoadSeq += 1;
    const seq = state.detailLoadSeq;
    const id = app.id;
    const wanted = parts && parts.length ? parts : DETAIL_PARTS;
    // Each part takes the answer of its latest load: a tab opened while the app's
    // whole details were still coming must not drop the parts the tab does not ask for.
    wanted.forEach((part) => { state.detailPartSeq[part] = seq; });
    const calls = {
      requirements: () => call('ListRequirements', id),
      versions: () => read('ListVersions', id),
      backups: () => read('ListBackups', id),
      guidelines: () => read('GetGeneralGuidelines'),
      recentAI: () => read('GetRecentAIProvider'),
      skills: () => call('ListSkills', id),
    };
    const results = await Promise.all(wanted.map((part) => calls[part]()));
    if (state.currentApp?.id !== id) return false;
    let applied = false;
    wanted.forEach((part, i) => {
      if (state.detailPartSeq[part] !== seq) return;
      applied = true;
      const r = results[i];
      switch (part) {
        case 'requirements': state.requirements = Array.isArray(r) ? r : []; break;
        case 'versions': state.versions = Array.isArray(r) ? r : []; break;
        case 'backups': state.backups = Array.isArray(r) ? r : []; break;
        case 'guidelines': state.generalGuidelines = typeof r === 'string' ? r : ''; break;
        case 'recentAI': state.recentAI = r; break;
        case 'skills': state.appSkills = Array.isArray(r) ? copySkills(r) : copySkills(state.skillCatalog); break;
        default: break;
      }
    });
    return applied;
  }
  page.loadDetails = loadDetails;
  page.loadTab = (tab) => loadDetails(detailPartsForTab(tab));

  page.openTaskPage = (task, title, url, description) => {
    state.modal = { kind: 'web-task', task, title, url, description };
  };

  // ---- events ----

  // A press that began inside a dialog and ends on its backdrop (a text selection)
  // makes a click on the backdrop too: only a press that began there closes it.
  let pressedOn = null;
  function onPress(event) {
    pressedOn = event.target;
  }

  function onClick(event) {
    const pressed = pressedOn;
    pressedOn = null;
    const el = event.target instanceof Element ? event.target.closest('[data-action]') : null;
    if (el && el.classList.contains('modal-backdrop') && (event.target !== el || (pressed && pressed !== el))) return;
    if (!el) {
      if (state.menu) dispatch(page.closeMenu);
      return;
    }
    if (el.disabled) return;
    event.preventDefault();
    const handler = reg.actions[el.dataset.action];
    if (!handler) return;
    const key = busyKey(el);
    if (state.busy.includes(key)) return;
    run(key, handler, [el, event]);
  }

  function closeMenuFromKeyboard() {
    const trigger = container.querySelector(`.menu-trigger[data-menu="${CSS.escape(state.menu)}"]`);
    dispatch(page.closeMenu);
    trigger?.focus({ preventScroll: true });
  }

  function onKeyDown(event) {
    const dialog = topDialog(container);
    if (event.key === 'Tab' && dialog) {
      trapTab(event, dialog, doc);
      return;
    }
    if (event.key === 'Enter' && dialog && !event.isComposing && !event.shiftKey && !event.ctrlKey && !event.altKey && !event.metaKey) {
      const field = event.target;
      if (field instanceof Element && field.tagName === 'INPUT' && isTextField(field) && dialog.contains(field)) {
        const primary = dialog.querySelector('.modal-foot .btn-primary');
        event.preventDefault();
        if (primary && !primary.disabled) primary.click();
      }
      return;
    }
    if (event.key !== 'Escape') return;
    // A build under way is ended only by its own end.
    if (state.generatingDistribution) return;
    if (state.confirm) {
      dispatch(() => page.answerConfirm(false));
      return;
    }
    if (state.modal) {
      if (state.modal.kind === 'product-update-required') return;
      // Work under way in a dialog ends it itself; its outcome needs the dialog.
      if (state.modal.running === true) return;
      dispatch(page.closeModal);
      return;
    }
    if (state.menu) closeMenuFromKeyboard();
  }

  // A click into a frame's page (the app in a viewer) reaches no listener here; the
  // window losing the focus to the frame tells of it.
  function onBlur() {
    win.setTimeout(() => {
      if (state.menu && doc.activeElement?.tagName === 'IFRAME') dispatch(page.closeMenu);
    }, 0);
  }

  function onField(event) {
    for (const handler of reg.fields) {
      const handled = handler(page, event);
      if (handled === DRAWN) return;
      if (handled === true) {
        render();
        return;
      }
    }
  }

  // A picture that fails to load (an app without a logo) is hidden now and left out of
  // later draws, which would otherwise bring it back as it was.
  function onImageError(event) {
    const img = event.target;
    if (!(img instanceof Element) || !img.hasAttribute('data-fallback')) return;
    img.hidden = true;
    img.parentElement?.classList.remove('has-logo');
    const src = img.getAttribute('src');
    if (src && !state.brokenImages.includes(src)) dispatch(() => { state.brokenImages.push(src); });
  }

  function taskFrameWindow() {
    const frame = container.querySelector('iframe.task-frame');
    return frame ? frame.contentWindow : null;
  }

  async function taskFinished(p, data) {
    // The databases are back: every window of the app loads its page again.
    if (data.task === 'restore' && data.ok === true && trimText(data.appID) && bridge.has('ReloadAppWindows')) {
      try {
        await call('ReloadAppWindows', trimText(data.appID));
      } catch {
        // the restore itself went well; the windows keep their page
      }
    }
    if (state.currentApp && state.currentApp.id === data.appID) await loadDetails();
    state.modal = null;
    showToast(taskMessageToast(data));
  }
  page.handleTaskMessage = (data) => dispatch(taskFinished, data);

  function onMessage(event) {
    if (!isTaskMessage(event, state.boot?.server_url, taskFrameWindow())) return;
    page.handleTaskMessage(event.data);
  }

  page.install = () => {
    doc.addEventListener('mousedown', onPress, true);
    doc.addEventListener('click', onClick);
    doc.addEventListener('keydown', onKeyDown);
    doc.addEventListener('input', onField);
    doc.addEventListener('change', onField);
    doc.addEventListener('error', onImageError, true);
    win.addEventListener('message', onMessage);
    win.addEventListener('blur', onBlur);
    win.addEventListener('scroll', placeOverlays, { passive: true });
    win.addEventListener('resize', placeOverlays);
  };

  // The bridge's events go to the features that hear them.
  const hear = (event, ...args) => reg.events[event]?.(page, ...args);
  page.onNotice = (text) => hear('internal-browser:notice', text);
  page.onArtifact = (payload) => hear('internal-browser:artifact', payload);

  // ---- start ----

  async function startSequence() {
    for (const event of Object.keys(reg.events)) bridge.on(event, (...args) => hear(event, ...args));
    // A back end that answers the whole start in one call saves the round trips
    // through the web host; a call it left out is made as before.
    // Marks for start-up measurements: the start's call asked and answered.
    win.performance?.mark?.('quorvel:start-asked');
    const given = bridge.has('StartState') ? ((await call('StartState')) || {}) : {};
    win.performance?.mark?.('quorvel:start-answered');
    const started = (ask, name, ...args) => {
      const key = JSON.stringify([name, ...args]);
      return Object.hasOwn(given, key) ? Promise.resolve(given[key]) : ask(name, ...args);
    };
    state.boot = (await started(call, 'Bootstrap')) || {};
    if (trimText(state.boot.startup_error)) {
      state.loading = false;
      return;
    }
    const mode = launchMode(state);
    if (isAddressMode(state)) {
      state.view = 'internal-browser';
      const ready = JSON.stringify({ url: String(state.boot.launch_url ?? '') });
      if (bridge.has('InternalBrowserFrontendReady')) {
        try {
          await call('InternalBrowserFrontendReady', ready);
        } catch {
          // the event below reports the same page
        }
      }
      bridge.emit('internal-browser:frontend-ready', ready);
      state.loading = false;
      return;
    }
    const [recent, catalog, update] = await Promise.all([
      started(read, 'GetRecentAIProvider'),
      started(call, 'ListSkills', ''),
      started(call, 'CheckProductUpdate'),
    ]);
    state.recentAI = recent;
    state.skillCatalog = Array.isArray(catalog) ? copySkills(catalog) : [];
    state.appSkills = copySkills(state.skillCatalog);
    if (update && update.checked === true) {
      state.productUpdate = update;
      if (update.required === true) state.modal = { kind: 'product-update-required' };
    } else {
      state.productUpdate = null;
    }
    if (mode === 'ai') {
      const url = trimText(state.boot.launch_url);
      // Only a web address may replace the front end, which holds the binding.
      if (url && isWebURL(url)) {
        win.location.replace(url);
        return;
      }
      throw new Error(trimText(state.boot.launch_error) || AI_FALLBACK_ERROR);
    }
    if (isViewerMode(state)) {
      state.view = mode === 'distributed' ? 'distributed-viewer' : 'app-viewer';
      const skills = await started(call, 'ListSkills', launchAppID(state));
      state.appSkills = Array.isArray(skills) ? copySkills(skills) : copySkills(state.skillCatalog);
      state.loading = false;
      return;
    }
    state.view = 'list';
    await refreshApps(await started(call, 'ListApps'));
    state.loading = false;
  }

  page.start = () => {
    state.loading = true;
    return dispatch(async () => {
      try {
        await startSequence();
      } catch (err) {
        state.loading = false;
        state.fatalError = failureText(err);
      }
    }).then(() => {
      // The moment the first screen is drawn, for start-up measurements.
      win.performance?.mark?.('quorvel:first-screen');
    });
  };

  return page;
}
