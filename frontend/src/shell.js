// The page shell: render rule, viewer patch, toasts, menus, dispatch, detail loads,
// window messages and the start sequence.
import { trimText } from './lib/escape.js';
import { copySkills } from './lib/catalog.js';
import { hotkeyMessage, isTaskMessage, isWebURL, taskMessageToast } from './lib/origin.js';
import { createState, launchAppID, launchMode } from './state.js';
import { renderDialogLayer } from './dialogs/index.js';
import { renderManager } from './screens/manager.js';
import { renderFatal, renderLoading, renderStartupError } from './screens/startup.js';
import { renderInternalBrowser, renderViewerShell } from './screens/viewer.js';
import { toastMarkup } from './ui.js';

export const DEFAULT_TOAST_MS = 3200;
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

const FOCUS_KEPT = ['appFilter', 'skillFilter'];

export function createShell({ doc = document, win = window, bridge, actions = {}, fieldHandlers = [], confirmBox, fetchImpl }) {
  const state = createState();
  const container = doc.getElementById('app');
  let toastTimer = null;
  const shell = {
    state,
    bridge,
    doc,
    win,
    container,
    actions,
    confirm: confirmBox || ((text) => win.confirm(text)),
    fetch: fetchImpl || ((...a) => win.fetch(...a)),
    productSiteURL: PRODUCT_SITE_URL,
  };

  const call = (name, ...args) => bridge.call(name, ...args);
  shell.call = call;
  // A read whose operation this build does not bind leaves its part of the screen empty.
  const read = (name, ...args) => (bridge.has(name) ? call(name, ...args) : Promise.resolve(null));

  function isViewerMode() {
    const mode = launchMode(state);
    return mode === 'app' || mode === 'distributed';
  }

  function viewerOnScreen() {
    return isViewerMode() && Boolean(container.querySelector('.distributed-shell, .viewer-shell'));
  }

  function viewerMarkup() {
    return renderViewerShell(state) + toastMarkup(state.toast) + renderDialogLayer(state);
  }

  // The app frame survives a rebuild as long as its address is unchanged. Moving an
  // iframe in the document reloads its page, so the stage holding it is never detached:
  // everything around it is replaced instead.
  function patchViewerShell() {
    const oldShell = [...container.children].find((c) => c.classList.contains('distributed-shell'));
    const oldFrame = oldShell ? oldShell.querySelector('.viewer-frame') : null;
    const oldSrc = oldFrame ? oldFrame.getAttribute('src') : '';
    const tpl = doc.createElement('template');
    tpl.innerHTML = viewerMarkup();
    const newShell = tpl.content.querySelector('.distributed-shell');
    const newFrame = newShell ? newShell.querySelector('.viewer-frame') : null;
    const oldStage = oldFrame ? oldFrame.closest('.distributed-stage') : null;
    const newStage = newFrame ? newFrame.closest('.distributed-stage') : null;
    if (!oldSrc || !newFrame || newFrame.getAttribute('src') !== oldSrc || !oldStage || !newStage
      || oldStage.parentElement !== oldShell || newStage.parentElement !== newShell) {
      container.replaceChildren(tpl.content);
      return;
    }
    oldFrame.className = newFrame.className;
    oldFrame.title = newFrame.title;
    oldShell.className = newShell.className;
    for (const child of [...oldShell.childNodes]) if (child !== oldStage) child.remove();
    let beforeStage = true;
    for (const child of [...newShell.childNodes]) {
      if (child === newStage) {
        beforeStage = false;
        continue;
      }
      if (beforeStage) oldShell.insertBefore(child, oldStage);
      else oldShell.appendChild(child);
    }
    for (const child of [...container.childNodes]) if (child !== oldShell) child.remove();
    newShell.remove();
    container.appendChild(tpl.content);
  }

  function renderShell() {
    if (state.fatalError) {
      container.innerHTML = renderFatal(state.fatalError);
      return;
    }
    if (state.loading) {
      container.innerHTML = renderLoading();
      return;
    }
    if (trimText(state.boot?.startup_error)) {
      container.innerHTML = renderStartupError(state) + toastMarkup(state.toast) + renderDialogLayer(state);
      return;
    }
    const mode = launchMode(state);
    if (mode === 'internal-browser' || mode === 'remote-app') {
      container.innerHTML = renderInternalBrowser(state) + toastMarkup(state.toast) + renderDialogLayer(state);
      return;
    }
    if (mode === 'distributed' || mode === 'app') {
      patchViewerShell();
      return;
    }
    const active = doc.activeElement;
    let kept = null;
    if (active && FOCUS_KEPT.includes(active.id)) {
      kept = { id: active.id, start: active.selectionStart, end: active.selectionEnd };
    }
    container.innerHTML = renderManager(state, renderDialogLayer(state), toastMarkup(state.toast));
    for (const area of container.querySelectorAll('textarea.auto-textarea')) {
      area.style.height = 'auto';
      area.style.height = `${area.scrollHeight}px`;
    }
    if (shell.afterRender) shell.afterRender();
    if (kept) {
      const field = doc.getElementById(kept.id);
      if (field) {
        field.focus({ preventScroll: true });
        try {
          field.setSelectionRange(kept.start, kept.end);
        } catch {
          // fields without a selection
        }
      }
    }
  }
  shell.renderShell = renderShell;

  function patchToast() {
    let el = [...container.children].find((c) => c.classList.contains('toast'));
    if (!state.toast) {
      if (el) el.remove();
      return;
    }
    if (el) {
      el.textContent = state.toast;
      return;
    }
    el = doc.createElement('div');
    el.className = 'toast';
    el.setAttribute('role', 'status');
    el.textContent = state.toast;
    const backdrop = [...container.children].find((c) => c.classList.contains('modal-backdrop'));
    if (backdrop) container.insertBefore(el, backdrop);
    else container.appendChild(el);
  }

  function showToast(text, duration) {
    state.toast = String(text ?? '');
    const ms = Number.isFinite(duration) && duration > 0 ? duration : DEFAULT_TOAST_MS;
    if (viewerOnScreen()) patchToast();
    else renderShell();
    if (toastTimer) win.clearTimeout(toastTimer);
    toastTimer = win.setTimeout(() => {
      toastTimer = null;
      state.toast = '';
      if (viewerOnScreen()) patchToast();
      else renderShell();
    }, ms);
  }
  shell.showToast = showToast;

  function patchMenus() {
    for (const wrap of container.querySelectorAll('.cmenu-wrap')) {
      const trigger = wrap.querySelector('.menu-trigger');
      const panel = wrap.querySelector('.cmenu');
      const open = Boolean(trigger && state.menu && trigger.dataset.menu === state.menu);
      if (trigger) {
        trigger.setAttribute('aria-expanded', open ? 'true' : 'false');
        trigger.classList.toggle('active', open);
      }
      if (panel) panel.classList.toggle('open', open);
    }
  }

  function showMenuChange() {
    if (viewerOnScreen()) patchMenus();
    else renderShell();
  }
  shell.showMenuChange = showMenuChange;

  function closeMenu() {
    state.menu = null;
  }
  shell.closeMenu = closeMenu;

  async function refreshApps() {
    const apps = await call('ListApps');
    state.apps = Array.isArray(apps) ? apps : [];
    if (state.currentApp) {
      const listed = state.apps.find((a) => a.id === state.currentApp.id);
      if (listed) state.currentApp = listed;
    }
  }
  shell.refreshApps = refreshApps;

  async function loadDetails(parts) {
    const app = state.currentApp;
    if (!app) return false;
    state.detailLoadSeq += 1;
    const seq = state.detailLoadSeq;
    const id = app.id;
    const wanted = parts && parts.length ? parts : DETAIL_PARTS;
    const calls = {
      requirements: () => call('ListRequirements', id),
      versions: () => read('ListVersions', id),
      backups: () => read('ListBackups', id),
      guidelines: () => read('GetGeneralGuidelines'),
      recentAI: () => read('GetRecentAIProvider'),
      skills: () => call('ListSkills', id),
    };
    const results = await Promise.all(wanted.map((part) => calls[part]()));
    if (state.currentApp?.id !== id || state.detailLoadSeq !== seq) return false;
    wanted.forEach((part, i) => {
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
    return true;
  }
  shell.loadDetails = loadDetails;
  shell.loadTab = (tab) => loadDetails(detailPartsForTab(tab));

  shell.openTaskPage = (task, title, address, description) => {
    state.modal = { kind: 'web-task', task, title, address, description };
    renderShell();
  };

  function closeModal() {
    state.modal = null;
    renderShell();
  }
  shell.closeModal = closeModal;

  function failureText(err) {
    return trimText(err?.message ?? err) || 'Falha ao concluir a operação.';
  }
  shell.failureText = failureText;

  async function runAction(name, el, event) {
    const handler = actions[name];
    if (!handler) return;
    try {
      await handler(shell, el, event);
    } catch (err) {
      showToast(failureText(err));
    }
  }
  shell.runAction = runAction;

  function onClick(event) {
    const el = event.target instanceof Element ? event.target.closest('[data-action]') : null;
    if (el && el.classList.contains('modal-backdrop') && event.target !== el) return;
    if (!el) {
      if (state.menu) {
        closeMenu();
        showMenuChange();
      }
      return;
    }
    if (el.disabled) return;
    event.preventDefault();
    runAction(el.dataset.action, el, event);
  }

  function onKeyDown(event) {
    if (event.key !== 'Escape') return;
    if (state.modal) {
      if (state.modal.kind === 'product-update-required') return;
      closeModal();
      return;
    }
    if (state.menu) {
      closeMenu();
      showMenuChange();
    }
  }

  function onField(event) {
    for (const handler of fieldHandlers) {
      if (handler(shell, event) === true) return;
    }
  }

  // A logo that fails to load gives way to the generic app icon.
  function onImageError(event) {
    const img = event.target;
    if (img instanceof Element && img.classList.contains('app-logo')) {
      img.hidden = true;
      img.parentElement?.classList.remove('has-logo');
    }
  }

  function taskFrameWindow() {
    const frame = container.querySelector('iframe.task-frame');
    return frame ? frame.contentWindow : null;
  }

  async function handleTaskMessage(data) {
    if (state.currentApp && state.currentApp.id === data.appID) await loadDetails();
    state.modal = null;
    renderShell();
    showToast(taskMessageToast(data));
  }
  shell.handleTaskMessage = handleTaskMessage;

  function onMessage(event) {
    if (!isTaskMessage(event, state.boot?.server_url, taskFrameWindow())) return;
    handleTaskMessage(event.data).catch((err) => showToast(failureText(err)));
  }

  function relayHotkey(record) {
    const frame = container.querySelector('.viewer-frame');
    if (!frame || !frame.contentWindow) return;
    frame.contentWindow.postMessage(hotkeyMessage(record), '*');
  }

  shell.install = () => {
    doc.addEventListener('click', onClick);
    doc.addEventListener('keydown', onKeyDown);
    doc.addEventListener('input', onField);
    doc.addEventListener('change', onField);
    doc.addEventListener('error', onImageError, true);
    win.addEventListener('message', onMessage);
  };

  shell.onNotice = (text) => {
    const t = trimText(text);
    if (t) showToast(t);
  };
  shell.onArtifact = (payload) => {
    let record = payload;
    if (typeof payload === 'string') {
      try {
        record = JSON.parse(payload);
      } catch {
        return;
      }
    }
    if (!record || typeof record !== 'object') return;
    const content = String(record.content ?? '');
    if (!content.trim()) return;
    state.modal = {
      kind: 'internal-browser-artifact',
      title: trimText(record.title) || 'Conteúdo da página',
      source: content,
      savedPath: trimText(record.saved_path),
      artifactKind: trimText(record.kind),
    };
    renderShell();
  };

  shell.start = async () => {
    state.loading = true;
    renderShell();
    try {
      bridge.on('internal-browser:notice', (text) => shell.onNotice(text));
      bridge.on('internal-browser:artifact', (payload) => shell.onArtifact(payload));
      bridge.on('quorvel:global-hotkey', (record) => relayHotkey(record));
      state.boot = (await call('Bootstrap')) || {};
      state.loading = false;
      if (trimText(state.boot.startup_error)) {
        renderShell();
        return;
      }
      const mode = launchMode(state);
      if (mode === 'internal-browser' || mode === 'remote-app') {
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
        renderShell();
        return;
      }
      const [recent, catalog, update] = await Promise.all([
        read('GetRecentAIProvider'),
        call('ListSkills', ''),
        call('CheckProductUpdate'),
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
      if (mode === 'distributed' || mode === 'app') {
        state.view = mode === 'distributed' ? 'distributed-viewer' : 'app-viewer';
        const skills = await call('ListSkills', launchAppID(state));
        state.appSkills = Array.isArray(skills) ? copySkills(skills) : copySkills(state.skillCatalog);
        renderShell();
        return;
      }
      state.view = 'list';
      await refreshApps();
      renderShell();
    } catch (err) {
      state.loading = false;
      state.fatalError = failureText(err);
      renderShell();
    }
  };

  return shell;
}
