  // A title set by the page's scripts may end in half of a surrogate pair,
  // which no message can carry: it reports as the replacement character.
  var wellFormed = function (v) {
    v = String(v == null ? '' : v);
    return typeof v.toWellFormed === 'function' ? v.toWellFormed() :
      v.replace(/[\ud800-\udbff](?![\udc00-\udfff])|(?<![\ud800-\udbff])[\udc00-\udfff]/g, '\ufffd');
  };
  // Once per document: every later run into it (the engine's load, the
  // host's fallback series) only reports, and only what changed unless the
  // document came back from the history's cache.
  // What later runs and the capture need of this document's bridge, under
  // a key no page's own name can be.
  var slot = Symbol.for('quorvel.internalBrowser');
  if (window.__quorvelInternalBrowserBridgeAttached) {
    var attached = window[slot];
    if (attached && typeof attached.report === 'function') attached.report(true);
    return;
  }
  window.__quorvelInternalBrowserBridgeAttached = true;
  // Which document a report comes from: the host tells the page being left
  // from the one it goes to, even at the same address.
  var documentId = Math.random().toString(36).slice(2) + '-' + Date.now().toString(36);
  var pageReport = function () {
    return { kind: 'pageinfo', url: wellFormed(location.href || ''), title: wellFormed(document.title || ''),
      document: documentId, loaded: document.readyState === 'complete' };
  };
  __QUORVEL_NO_TOOLBAR__

  var ids = {
    style: 'quorvel-internal-browser-style',
    bar: 'quorvel-internal-browser-toolbar',
    home: 'quorvel-internal-browser-home'
  };
  var css = [
    '#' + ids.bar + '{position:fixed;top:12px;left:12px;right:12px;min-height:52px;z-index:2147483647;',
    'box-sizing:border-box;display:flex;align-items:center;gap:8px;padding:8px 10px;margin:0;',
    'background:#f7f7f8;color:#1d1d1f;border:1px solid #d0d0d5;border-radius:10px;',
    'box-shadow:0 2px 10px rgba(0,0,0,.15);font:14px/1.3 system-ui,sans-serif;}',
    '#' + ids.bar + ' button{flex:none;height:34px;padding:0 12px;border:1px solid #c4c4ca;border-radius:7px;',
    'background:#fff;color:inherit;font:inherit;cursor:pointer;}',
    '#' + ids.bar + ' input{flex:1;min-width:0;height:34px;padding:0 10px;border:1px solid #c4c4ca;',
    'border-radius:7px;background:#fff;color:inherit;font:inherit;}',
    '#' + ids.home + '{margin:24px auto;max-width:720px;padding:24px;font:15px/1.5 system-ui,sans-serif;',
    'color:#1d1d1f;}',
    '#' + ids.home + ' h1{margin:0 0 12px;font-size:24px;}'
  ].join('');

  var own = { report: null, styles: null };
  try { Object.defineProperty(window, slot, { value: own }); } catch (e) {}
  var bar = null, address = null, home = null, padded = false;
  var homeHeading = 'Navegador Interno';
  var homeText = 'Digite a URL desejada na barra acima ou use o menu Arquivo. Esta janela continua no mesmo ' +
    'Quorvel e aceita navegacao, execucao de JavaScript e extracao de fonte, HTML renderizado e texto.';

  var isHomePage = function () {
    if (location.href === 'about:blank') return true;
    var path = location.pathname;
    return location.protocol === 'quorvel:' && location.host === 'app' &&
      (path === '' || path === '/' || path === '/index.html');
  };
  var navigateTo = function () {
    send({ kind: 'toolbarNavigate', targetUrl: wellFormed(address.value || '') });
  };
  var button = function (label, run) {
    var b = document.createElement('button');
    b.type = 'button';
    b.textContent = label;
    b.addEventListener('click', function (event) { event.preventDefault(); run(); });
    return b;
  };
  var buildBar = function () {
    bar = document.createElement('div');
    bar.id = ids.bar;
    address = document.createElement('input');
    address.type = 'text';
    address.placeholder = 'Digite uma URL';
    address.autocomplete = 'off';
    address.spellcheck = false;
    address.setAttribute('autocapitalize', 'off');
    address.addEventListener('keydown', function (event) {
      if (event.key === 'Enter') { event.preventDefault(); navigateTo(); }
    });
    bar.appendChild(button('Voltar', function () { history.back(); }));
    bar.appendChild(button('Avançar', function () { history.forward(); }));
    bar.appendChild(button('Atualizar', function () { location.reload(); }));
    bar.appendChild(address);
    bar.appendChild(button('Abrir', navigateTo));
  };
  var ensureHome = function () {
    if (!isHomePage() || (home && home.isConnected)) return;
    home = document.createElement('section');
    home.id = ids.home;
    var h = document.createElement('h1');
    h.textContent = homeHeading;
    var p = document.createElement('p');
    p.textContent = homeText;
    home.appendChild(h);
    home.appendChild(p);
    bar.insertAdjacentElement('afterend', home);
  };
  var ensureToolbar = function () {
    if (window.__quorvelNoToolbar) return;
    var root = document.head || document.documentElement;
    if (root && !document.getElementById(ids.style)) {
      var style = document.createElement('style');
      style.id = ids.style;
      style.textContent = css;
      root.appendChild(style);
    }
    var body = document.body;
    if (!body) return;
    if (!bar) buildBar();
    if (!bar.isConnected) body.insertBefore(bar, body.firstChild);
    if (!padded) {
      padded = true;
      // The page's own style attributes, for a capture to put back.
      own.styles = { body: body.getAttribute('style'), root: document.documentElement.getAttribute('style') };
      body.style.paddingTop = '74px';
      document.documentElement.style.scrollPaddingTop = '90px';
    }
    if (document.activeElement !== address) address.value = String(location.href || '');
    ensureHome();
  };

  var lastKey = null, timer = 0, titleWatched = false;
  var emitInfo = function (always) {
    try { ensureToolbar(); } catch (e) {}
    var report = pageReport();
    var key = report.url + '\n' + report.title + '\n' + report.loaded;
    if (key === lastKey && !always) return;
    lastKey = key;
    send(report);
  };
  own.report = emitInfo;
  var scheduleInfo = function (delay) {
    if (timer) clearTimeout(timer);
    timer = setTimeout(function () { timer = 0; emitInfo(); }, delay === undefined ? 140 : delay);
  };
  var watchTitle = function () {
    if (titleWatched || typeof MutationObserver !== 'function') return;
    var title = document.querySelector('title');
    if (!title) return;
    titleWatched = true;
    new MutationObserver(function () { scheduleInfo(0); })
      .observe(title, { childList: true, characterData: true, subtree: true });
  };
  ['pushState', 'replaceState'].forEach(function (name) {
    var original = history[name];
    if (typeof original !== 'function') return;
    history[name] = function () {
      var result = original.apply(this, arguments);
      scheduleInfo(60);
      return result;
    };
  });
  // The page's own history steps and title changes by other roads: looked
  // at now and then, reported only when they changed.
  setInterval(function () { emitInfo(); }, 400);
  window.addEventListener('load', function () {
    try { ensureToolbar(); } catch (e) {}
    watchTitle();
    emitInfo();
  });
  window.addEventListener('pageshow', function (event) { if (event.persisted) emitInfo(true); });
  window.addEventListener('hashchange', function () { scheduleInfo(0); });
  window.addEventListener('popstate', function () { scheduleInfo(0); });
  document.addEventListener('DOMContentLoaded', function () {
    try { ensureToolbar(); } catch (e) {}
    watchTitle();
    emitInfo();
  }, { once: true });

  try { ensureToolbar(); } catch (e) {}
  watchTitle();
  emitInfo();
