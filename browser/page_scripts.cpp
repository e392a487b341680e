#include "browser/page_scripts.h"

#include <fmt/core.h>

#include "base/json.h"
#include "base/url.h"

namespace quorvel {
namespace {

std::string literal(std::string_view text) { return dumpJson(Json(std::string(text))); }

std::string withoutFinalSlashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

// Everything lives inside one function: a script run again into the same
// page must not meet its own declarations, and the page sees no helper.
constexpr std::string_view kBridgeBody = R"JS(
  var info = function () {
    return { kind: 'pageinfo', url: String(location.href || ''), title: String(document.title || '') };
  };
  if (window.__quorvelInternalBrowserBridgeAttached) { send(info()); return; }
  window.__quorvelInternalBrowserBridgeAttached = true;
  var last = null, timer = 0, titleWatched = false;
  var emitInfo = function () {
    var i = info();
    var key = i.url + '\n' + i.title;
    if (key === last) return;
    last = key;
    send(i);
  };
  var scheduleInfo = function (delay) {
    if (timer) clearTimeout(timer);
    timer = setTimeout(function () { timer = 0; emitInfo(); }, delay === undefined ? 140 : delay);
  };
  var watchTitle = function () {
    if (titleWatched || typeof MutationObserver !== 'function') return;
    var t = document.querySelector('title');
    if (!t) return;
    titleWatched = true;
    new MutationObserver(function () { scheduleInfo(0); })
      .observe(t, { childList: true, characterData: true, subtree: true });
  };
  ['pushState', 'replaceState'].forEach(function (name) {
    var original = history[name];
    if (typeof original !== 'function') return;
    history[name] = function () {
      var r = original.apply(this, arguments);
      scheduleInfo(60);
      setTimeout(function () { scheduleInfo(0); }, 500);
      return r;
    };
  });
  window.addEventListener('load', function () {
    watchTitle();
    emitInfo();
    setTimeout(function () { scheduleInfo(0); }, 400);
  });
  window.addEventListener('hashchange', function () { scheduleInfo(40); });
  window.addEventListener('popstate', function () { scheduleInfo(40); });
  document.addEventListener('DOMContentLoaded', function () { watchTitle(); scheduleInfo(20); }, { once: true });
  watchTitle();
  emitInfo();
)JS";

}  // namespace

std::string bridgeSendHelperJS(std::string_view controlURL, std::string_view bridgeToken) {
  const std::string base = withoutFinalSlashes(controlURL);
  const std::string bridgeURL = base + "/bridge?token=" + queryEscape(bridgeToken);
  const std::string uploadURL = base + "/capture-upload?token=" + queryEscape(bridgeToken);
  return fmt::format(R"JS(
  var bridgeURL = {}, uploadURL = {}, inlineLimit = {};
  var send = function (payload) {{
    var text;
    try {{ text = JSON.stringify(payload); }} catch (e) {{ return; }}
    try {{
      if (window.quorvel && typeof window.quorvel.emit === 'function') {{
        window.quorvel.emit('internal-browser:message', text);
        return;
      }}
    }} catch (e) {{}}
    try {{
      if (navigator.sendBeacon && navigator.sendBeacon(bridgeURL, new Blob([text], {{ type: 'text/plain;charset=UTF-8' }}))) return;
    }} catch (e) {{}}
    try {{
      fetch(bridgeURL, {{ method: 'POST', mode: 'no-cors', cache: 'no-store', keepalive: true,
        headers: {{ 'Content-Type': 'text/plain;charset=UTF-8' }}, body: text }}).catch(function () {{}});
    }} catch (e) {{}}
  }};
)JS",
                     literal(bridgeURL), literal(uploadURL), kInlineCaptureLimit);
}

std::string bridgeScriptJS(std::string_view sendHelper, bool noToolbar) {
  std::string out = "(function () {\n";
  out += sendHelper;
  if (noToolbar) out += "  window.__quorvelNoToolbar = true;\n";
  out += kBridgeBody;
  out += "})();\n";
  return out;
}

std::string replaceLocationJS(std::string_view url) { return "window.location.replace(" + literal(url) + ");"; }

}  // namespace quorvel
