/*
 * Builds the scripts that join a page to the host and reads what the page posts back. The injected
 * bridge posts objects marked with a kind (call, emit or runtime) and the secret;
 * readBridgeMessage checks the secret first, then the fields of that kind, and hands on a
 * BridgeMessage. Events travel the other way: deliverEventScript calls the function that
 * bridgeScript left on the window, so the bridge must have run in that page first.
 */
#include "shell/page_bridge.h"

#include <fmt/format.h>

#include "base/random_text.h"
#include "shell/page_channel.h"
#include "shell/protocol.h"

namespace quorvel::webhost {

// Braces are doubled because fmt takes single ones for placeholders; a lone brace added to the
// script would break the formatting. The secret and the bound names go in as dumped JSON, which
// yields quoted and escaped JavaScript literals. The secret stays a local of the closure and is
// not set on window. The bound list feeds only has(); call() posts whatever name it is given.
std::string bridgeScript(const std::string& secret, const std::vector<std::string>& bound) {
  return fmt::format(R"JS((() => {{
  if (window.top !== window || location.protocol !== "quorvel:" || location.host !== "app") return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers.{0};
  if (!handler) return;
  const post = handler.postMessage.bind(handler);
  const secret = {1};
  const bound = new Set({2});
  const send = async (message) => {{
    message.secret = secret;
    const raw = await post(message);
    const answer = typeof raw === "string" ? JSON.parse(raw) : raw;
    if (answer && answer.ok) return answer.value;
    throw new Error(answer && typeof answer.error === "string" ? answer.error : "falha ao falar com o programa");
  }};
  const listeners = new Map();
  const deliver = (event, data) => {{
    const set = listeners.get(event);
    if (!set) return;
    for (const fn of Array.from(set)) {{
      try {{ fn(...data); }} catch (e) {{ console.error(e); }}
    }}
  }};
  Object.defineProperty(window, "__quorvelDeliver", {{ value: deliver }});
  const runtime = (op, args) => send({{ kind: "runtime", op, args: args || {{}} }});
  const quiet = (op, args) => {{ runtime(op, args).catch(() => {{}}); }};
  const api = {{
    call: (name, ...args) => send({{ kind: "call", name: String(name), args }}),
    has: (name) => bound.has(String(name)),
    on: (event, fn) => {{
      const key = String(event);
      if (!listeners.has(key)) listeners.set(key, new Set());
      const entry = (...data) => fn(...data);
      listeners.get(key).add(entry);
      return () => {{ const set = listeners.get(key); if (set) set.delete(entry); }};
    }},
    emit: (event, ...data) => {{
      send({{ kind: "emit", event: String(event), data }}).catch(() => {{}});
    }},
    runtime: Object.freeze({{
      quit: () => quiet("quit"),
      windowSetTitle: (text) => quiet("setTitle", {{ title: String(text) }}),
      windowMinimise: () => quiet("minimise"),
      windowMaximise: () => quiet("maximise"),
      windowUnmaximise: () => quiet("unmaximise"),
      windowToggleMaximise: () => quiet("toggleMaximise"),
      windowShow: () => quiet("show"),
      windowHide: () => quiet("hide"),
      clipboardSetText: (text) => runtime("clipboardSet", {{ text: String(text) }}).then(() => true, () => false),
      clipboardGetText: () => runtime("clipboardGet").then((t) => (typeof t === "string" ? t : ""), () => ""),
    }}),
  }};
  Object.defineProperty(window, "quorvel", {{ value: Object.freeze(api), enumerable: true }});
}})();
)JS",
                     kBridgeHandler, Json(secret).dump(), Json(bound).dump());
}

// The script spreads data into the listener's arguments, so a lone value is wrapped first: 5
// becomes [5] and arrives as fn(5), while [1,2] arrives as fn(1, 2). To hand over one list as one
// argument, pass [[1,2]]. In a document without the bridge the && makes the statement do nothing.
std::string deliverEventScript(const std::string& event, const Json& data) {
  return fmt::format("window.__quorvelDeliver && window.__quorvelDeliver({}, {});", Json(event).dump(),
                     (data.is_array() ? data : Json::array({data})).dump());
}

// Everything posted is turned into a string first, so a page that wants to send an object must
// serialise it itself. A chrome.webview that already exists is kept.
std::string hiddenViewShim() {
  return fmt::format(R"JS((() => {{
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers.{0};
  if (!handler) return;
  const post = (text) => {{ handler.postMessage(String(text)); }};
  window.quorvelHost = {{ postMessage: post }};
  window.chrome = window.chrome || {{}};
  window.chrome.webview = window.chrome.webview || {{ postMessage: post }};
}})();
)JS",
                     kHiddenHandler);
}


Result<BridgeMessage> readBridgeMessage(const OrderedJson& m, std::string_view secret) {
  if (!m.is_object()) return fail(kBridgeDenied, ErrorKind::Denied);
  auto s = m.find("secret");
  // The type test must come before get_ref, which throws on a value that is not a string. A
  // missing, mistyped or wrong secret gets the same answer, given before the kind or any other
  // field is looked at.
  if (s == m.end() || !s->is_string() || !sameSecretText(s->get_ref<const std::string&>(), secret))
    return fail(kBridgeDenied, ErrorKind::Denied);
  auto k = m.find("kind");
  // A missing or mistyped kind becomes empty text and ends in the unknown message error below.
  std::string kind = k != m.end() && k->is_string() ? k->get<std::string>() : "";
  using S = Shape;
  BridgeMessage out;
  // Call this only after checkFields has passed the key as a required string: get would throw on a
  // null or a number.
  auto text = [&](const char* key) { return m.contains(key) ? m[key].get<std::string>() : std::string(); };
  if (kind == "call") {
    if (auto c = checkFields(m, {{"name", S::string, true}, {"args", S::array}}); !c) return std::unexpected(c.error());
    out.kind = BridgeMessage::Kind::call;
    out.name = text("name");
    // checkFields lets an optional null through as if absent, so both cases become an empty list
    // here and out.args is an array for each call.
    out.args = m.contains("args") && !m["args"].is_null() ? m["args"] : OrderedJson::array();
  } else if (kind == "emit") {
    if (auto c = checkFields(m, {{"event", S::string, true}, {"data", S::array}}); !c) return std::unexpected(c.error());
    out.kind = BridgeMessage::Kind::emit;
    out.name = text("event");
    out.args = m.contains("data") && !m["data"].is_null() ? m["data"] : OrderedJson::array();
  } else if (kind == "runtime") {
    if (auto c = checkFields(m, {{"op", S::string, true}, {"args", S::object}}); !c) return std::unexpected(c.error());
    out.kind = BridgeMessage::Kind::runtime;
    out.name = text("op");
    // Window calls carry named arguments, hence an empty object instead of a list when args is
    // absent or null.
    out.args = m.contains("args") && !m["args"].is_null() ? m["args"] : OrderedJson::object();
    // The window calls a page may make take at most one text.
    for (const char* key : {"title", "text"})
      if (auto c = checkFields(out.args, {{key, S::string}}); !c) return std::unexpected(c.error());
  } else {
    return fail("mensagem desconhecida");
  }
  return out;
}

Result<std::string> newBridgeSecret() { return randomHex(32); }

}  // namespace quorvel::webhost
