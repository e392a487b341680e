/*
 * Builds the script element that gives an app's page its hotkey functions. The C++ side only
 * writes the app id in front of a fixed script body; the rest runs in the browser. Calls on
 * window.Quorvel and hotkey-like messages posted to the webview both go through buildRequest and
 * call, which post to the submit route and poll for the job's result. In the other direction, a
 * listener takes a press announced by the parent window and posts it again inside the page under
 * the function's name.
 */
#include "skills/global_hotkeys/global_hotkeys_page_script.h"

#include "base/identifier.h"
#include "base/json.h"

namespace quorvel {
namespace {

// Reads hostAppID, which the caller must declare first. The __globalHotkeysBridge flags keep a
// second run from wrapping postMessage or adding the listener twice. An action that is not a
// command name is taken as the function: {action: "openPanel", keys: "Ctrl+B"} posted to the
// webview registers Ctrl+B for openPanel. submit polls at most 10 times, 180 ms apart, so after
// about 1.8 s plus the fetches it returns the first reply instead of a finished job. call turns a
// thrown error into {ok: false, error}, so callers must look at the result and not wait for a
// rejection.
constexpr std::string_view kBridgeBody = R"JS(
  var submitURL = "/__quorvel__/api/skills/current/global-hotkeys/submit?app_id=" + encodeURIComponent(hostAppID);
  var commandTypes = {
    "quorvel.registerglobalshortcut": "register",
    "quorvel.unregisterglobalshortcut": "unregister",
    "quorvel.listglobalshortcuts": "list",
    "quorvel.clearglobalshortcuts": "clear"
  };
  var commandNames = { register: true, unregister: true, list: true, clear: true };
  function text(v) { return typeof v === "string" ? v.trim() : (v === undefined || v === null ? "" : String(v).trim()); }
  function first() {
    for (var i = 0; i < arguments.length; i++) { var t = text(arguments[i]); if (t) return t; }
    return "";
  }
  function buildRequest(msg, typeCommand) {
    msg = msg || {};
    var given = text(msg.action);
    var action = first(msg.hotkey_command, msg.command, msg.mode) || typeCommand ||
      (commandNames[given.toLowerCase()] ? given.toLowerCase() : "") || "register";
    var req = { action: action };
    var fn = first(msg.function_name, msg["function"], msg.target) ||
      (given && !commandNames[given.toLowerCase()] ? given : "");
    if (fn) req.function_name = fn;
    var id = text(msg.id); if (id) req.id = id;
    var acc = first(msg.accelerator, msg.shortcut, msg.keys, msg.keybinding); if (acc) req.accelerator = acc;
    var wa = first(msg.window_action, msg.windowAction); if (wa) req.window_action = wa;
    if (msg.payload && typeof msg.payload === "object" && !Array.isArray(msg.payload)) req.payload = msg.payload;
    return req;
  }
  function sleep(ms) { return new Promise(function (r) { setTimeout(r, ms); }); }
  async function submit(req) {
    var headers = { "Content-Type": "application/json", "X-Quorvel-App-ID": hostAppID };
    var res = await fetch(submitURL, { method: "POST", headers: headers, credentials: "same-origin", body: JSON.stringify(req) });
    var body = await res.text();
    if (!res.ok) throw new Error(body.trim() || "não foi possível registrar a tecla de atalho global");
    var data;
    try { data = JSON.parse(body); } catch (e) { return { ok: true }; }
    if (!data || !data.poll_url) return data;
    for (var i = 0; i < 10; i++) {
      await sleep(180);
      var poll = await fetch(data.poll_url, { headers: { "X-Quorvel-App-ID": hostAppID }, credentials: "same-origin" });
      if (!poll.ok) break;
      var job;
      try { job = await poll.json(); } catch (e) { break; }
      if (job.status === "success") return job;
      if (job.status === "error") {
        console.error("Quorvel global hotkey bridge:", job.message || "falha ao registrar a tecla global");
        return job;
      }
    }
    return data;
  }
  async function call(req) {
    try { return await submit(req); } catch (e) {
      var message = (e && e.message) || String(e);
      console.error("Quorvel global hotkey bridge:", message);
      return { ok: false, error: message };
    }
  }
  var api = window.Quorvel && typeof window.Quorvel === "object" ? window.Quorvel : {};
  api.registerGlobalShortcut = function (opts) { return call(buildRequest(opts, "register")); };
  api.unregisterGlobalShortcut = function (opts) { return call(buildRequest(opts, "unregister")); };
  api.listGlobalShortcuts = function (opts) { return call(buildRequest(opts, "list")); };
  api.clearGlobalShortcuts = function (opts) { return call(buildRequest(opts, "clear")); };
  api.__globalHotkeysBridge = true;
  window.Quorvel = api;
  window.quorvel = api;
  var webview = window.chrome && window.chrome.webview;
  if (webview && typeof webview.postMessage === "function" && !webview.__globalHotkeysBridge) {
    var ownPost = webview.postMessage.bind(webview);
    webview.postMessage = function (message) {
      var msg = message;
      if (typeof msg === "string") { try { msg = JSON.parse(msg); } catch (e) { msg = null; } }
      if (msg && typeof msg === "object" && !Array.isArray(msg)) {
        var kind = text(msg.type || msg.kind).toLowerCase();
        var typeCommand = commandTypes[kind];
        if (typeCommand || msg.shortcut || msg.accelerator || msg.keybinding || msg.keys) {
          call(buildRequest(msg, typeCommand));
          return;
        }
      }
      return ownPost(message);
    };
    webview.__globalHotkeysBridge = true;
  }
  if (!window.__globalHotkeysBridgeListener) {
    window.__globalHotkeysBridgeListener = true;
    window.addEventListener("message", function (event) {
      // Only the viewer that shows the page tells it of a press: a message
      // from any other window (or the page's own) calls no function.
      if (window.parent === window || event.source !== window.parent) return;
      var data = event.data;
      if (!data || typeof data !== "object" || data.source !== "quorvel" || data.type !== "global-hotkey") return;
      var fn = text(data.function_name) || text(data.target) || text(data.action);
      var relay = Object.assign({}, data, { source: "quorvel", type: "quorvel.globalShortcut", action: fn });
      window.postMessage(relay, "*");
      if (fn) window.postMessage(Object.assign({}, data, { source: "quorvel", type: fn, action: fn }), "*");
    });
  }
)JS";

}  // namespace

// The text is put together in a fixed order: the opening of a function, the id, the body, then the
// call of that function. The body contains no script tags of its own, so this function supplies
// both the opening and the closing one.
std::string globalHotkeysPageScript(std::string_view appID) {
  std::string script = "<script>(function(){var hostAppID = ";
  // Written as JSON, the id is already a quoted and escaped script literal: an id normalised to
  // demo gives var hostAppID = "demo". The gate compares ids after the same normalisation, so both
  // sides use one form.
  script += dumpJson(Json(normalizeIdentifier(appID)));
  script += ";";
  // The body builds submitURL from hostAppID as soon as it runs, so it has to follow the
  // assignment.
  script += kBridgeBody;
  // Calling the function at once keeps helper names such as text, first and api out of the page's
  // globals; only what the body puts on window is visible to the page.
  script += "})();</script>";
  return script;
}

}  // namespace quorvel
