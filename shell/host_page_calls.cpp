// The page's side of a window: its calls through the bridge and their
// answers, the bridge script, events, scripts, snapshots and the clipboard.
#include <glib.h>

#include <memory>
#include <optional>

#include "shell/host_windows.h"
#include "shell/page_bridge.h"

namespace quorvel::webhost {
namespace {

// `text` is the whole answer, {"ok": ..., "value" or "error": ...}, as JSON.
void answerCallWith(PendingCall& call, const std::string& text) {
  // An object crossing to the page loses its key order on the way; a text
  // the page parses keeps it.
  JSCValue* v = call.asText ? jsc_value_new_string(call.context, text.c_str())
                            : jsc_value_new_from_json(call.context, text.c_str());
  webkit_script_message_reply_return_value(call.reply, v);
  g_object_unref(v);
  webkit_script_message_reply_unref(call.reply);
  g_object_unref(call.context);
  call.reply = nullptr;
  call.context = nullptr;
}

PendingCall keepReply(JSCValue* value, WebKitScriptMessageReply* r, bool asText = false) {
  return {webkit_script_message_reply_ref(r), JSC_CONTEXT(g_object_ref(jsc_value_get_context(value))), asText};
}

void answerNow(JSCValue* value, WebKitScriptMessageReply* r, const Result<Message>& result) {
  PendingCall call = keepReply(value, r);
  answerCall(call, result);
}

struct ClipboardAsk {
  Host* host;
  std::uint64_t connSerial = 0;
  std::int64_t id = 0;
  PendingCall call;  // set when the page asked
};

void onClipboardText(GtkClipboard*, const gchar* text, gpointer data) {
  std::unique_ptr<ClipboardAsk> ask(static_cast<ClipboardAsk*>(data));
  boundary("clipboard text", [&] {
    Json value = text ? Json(std::string(text)) : Json("");
    if (ask->call.reply)
      answerCall(ask->call, Message(value));
    else
      replyLater(ask->host, ask->connSerial, ask->id, value);
  });
}

void requestClipboard(ClipboardAsk* ask) {
  gtk_clipboard_request_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), onClipboardText, ask);
}

struct ScriptAsk {
  Host* host;
  std::uint64_t connSerial;
  std::int64_t id;
  // A script's view, watched for a new document until the script answers.
  WebKitWebView* view = nullptr;
  gulong watch = 0;
  bool replaced = false;
  bool answered = false;
};

void stopWatching(ScriptAsk& ask) {
  if (ask.watch) g_signal_handler_disconnect(ask.view, ask.watch);
  ask.watch = 0;
}

// The engine may never answer for a script whose document went: one asked
// while a navigation was on its way, or waiting on the page left. Once the
// next document has loaded, one that ran there has answered already.
void onScriptPageReplaced(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* ask = static_cast<ScriptAsk*>(data);
  if (event == WEBKIT_LOAD_COMMITTED) ask->replaced = true;
  if (event != WEBKIT_LOAD_FINISHED || !ask->replaced) return;
  boundary("script page replaced", [&] {
    stopWatching(*ask);
    ask->answered = true;
    replyLater(ask->host, ask->connSerial, ask->id, fail("a página mudou antes de o script terminar"));
  });
}

// True when the page's work failed: its error (or the fallback text) is the answer.
bool answeredFailure(const ScriptAsk& ask, bool failed, GError* error, const char* fallback) {
  if (!failed) return false;
  replyLater(ask.host, ask.connSerial, ask.id, fail(error ? error->message : fallback));
  if (error) g_error_free(error);
  return true;
}

void onScriptDone(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<ScriptAsk> ask(static_cast<ScriptAsk*>(data));
  boundary("script result", [&] {
    stopWatching(*ask);
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
    if (ask->answered) {
      if (value) g_object_unref(value);
      if (error) g_error_free(error);
      return;
    }
    if (answeredFailure(*ask, !value, error, "falha ao executar o script")) return;
    auto json = jsonOfValue(value);
    g_object_unref(value);
    replyLater(ask->host, ask->connSerial, ask->id, json);
  });
}

cairo_status_t appendPng(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

void onSnapshotDone(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<ScriptAsk> ask(static_cast<ScriptAsk*>(data));
  boundary("snapshot", [&] {
    GError* error = nullptr;
    cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
    if (answeredFailure(*ask, !surface, error, "falha ao capturar a janela")) return;
    std::string png;
    cairo_surface_write_to_png_stream(surface, appendPng, &png);
    cairo_surface_destroy(surface);
    gchar* b64 = g_base64_encode(reinterpret_cast<const guchar*>(png.data()), png.size());
    replyLater(ask->host, ask->connSerial, ask->id, Json(std::string(b64)));
    g_free(b64);
  });
}

std::optional<PendingCall> takeCall(Win* w, std::int64_t id) {
  auto it = w->calls.find(id);
  if (it == w->calls.end()) return std::nullopt;
  PendingCall call = it->second;
  w->calls.erase(it);
  return call;
}

}  // namespace

void answerCall(PendingCall& call, const Result<Message>& r) {
  Message answer{{"ok", r.has_value()}};
  if (r)
    answer["value"] = *r;
  else
    answer["error"] = r.error().text();
  answerCallWith(call, answer.dump(-1, ' ', false, Message::error_handler_t::replace));
}

void refreshBridgeScript(Win* w) {
  // Only the bridge's own script: the window's other scripts stay.
  if (w->bridgeScript) webkit_user_content_manager_remove_script(w->ucm, w->bridgeScript);
  std::string source = bridgeScript(w->secret, w->bindings);
  std::string pattern = std::string(kFrontEndOrigin) + "/*";
  const gchar* allow[] = {pattern.c_str(), nullptr};
  WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(w->ucm, script);
  webkit_user_script_unref(script);
  w->bridgeScript = script;
}

void setClipboard(const std::string& text) {
  gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text.c_str(), -1);
}

gboolean onBridgeMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* r, gpointer data) {
  auto* w = static_cast<Win*>(data);
  return boundary("page bridge message", TRUE, [&]() -> gboolean {
    // Frames of other origins reach this handler too; only the front end's
    // top document knows the secret.
    auto parsed = orderedJsonOfValue(value);
    if (!parsed || !isFrontEndPage(w)) {
      answerNow(value, r, fail(kBridgeDenied));
      return TRUE;
    }
    auto message = readBridgeMessage(*parsed, w->secret);
    if (!message) {
      if (message.error().kind() != ErrorKind::Denied) logLine("dropped a page message: " + message.error().text());
      answerNow(value, r, std::unexpected(message.error()));
      return TRUE;
    }
    switch (message->kind) {
      case BridgeMessage::Kind::call: {
        if (!w->conn) {
          answerNow(value, r, fail("janela sem processo"));
          return TRUE;
        }
        std::int64_t id = w->nextAsk++;
        w->calls[id] = keepReply(value, r, true);
        sendTo(w->conn, {{"type", "call"}, {"id", id}, {"name", message->name}, {"args", message->args}});
        return TRUE;
      }
      case BridgeMessage::Kind::emit:
        sendTo(w->conn, {{"type", "event"}, {"event", message->name}, {"data", message->args}});
        answerNow(value, r, Message());
        return TRUE;
      case BridgeMessage::Kind::runtime:
        if (message->name == "clipboardGet") {
          requestClipboard(new ClipboardAsk{w->host, 0, 0, keepReply(value, r)});
          return TRUE;
        }
        if (message->name == "quit")
          sendTo(w->conn, {{"type", "quitRequested"}});
        else
          applyRuntime(w, message->name, message->args);
        answerNow(value, r, Message(true));
        return TRUE;
    }
    return TRUE;
  });
}

Answer clipboardText(const Call& call) {
  requestClipboard(new ClipboardAsk{call.host, call.conn->serial, call.id, {}});
  return kRepliesLater;
}

Answer snapshotWindow(const Call& call) {
  webkit_web_view_get_snapshot(call.window->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
                               onSnapshotDone, new ScriptAsk{call.host, call.conn->serial, call.id});
  return kRepliesLater;
}

Result<Json> jsonOfValue(JSCValue* value) {
  auto ordered = orderedJsonOfValue(value);
  if (!ordered) return std::unexpected(ordered.error());
  return Json(*ordered);
}

Result<Message> orderedJsonOfValue(JSCValue* value) {
  if (!value || jsc_value_is_undefined(value)) return Message();
  char* text = jsc_value_to_json(value, 0);
  if (!text) return Message();
  auto parsed = parseOrderedJson(text);
  g_free(text);
  return parsed;
}

void deliverEvent(Win* w, const std::string& event, const Message& data) {
  Json plain = data;  // the statement only needs the values
  webkit_web_view_evaluate_javascript(w->view, deliverEventScript(event, plain).c_str(), -1, nullptr, nullptr, nullptr,
                                      nullptr, nullptr);
}

void answerPageCall(Win* w, std::int64_t id, const Result<Message>& r) {
  if (auto call = takeCall(w, id)) answerCall(*call, r);
}

void answerPageCallText(Win* w, std::int64_t id, const std::string& valueText) {
  // The window process is this window's own back end; the page reads the text.
  if (auto call = takeCall(w, id)) answerCallWith(*call, R"({"ok":true,"value":)" + valueText + "}");
}

void runScriptIn(WebKitWebView* view, Conn* c, std::int64_t id, const std::string& js, const char* world) {
  // The body is wrapped in a function; a last line comment must not swallow its end.
  std::string body = js + "\n";
  auto* ask = new ScriptAsk{c->host, c->serial, id, view};
  ask->watch = g_signal_connect(view, "load-changed", G_CALLBACK(onScriptPageReplaced), ask);
  webkit_web_view_call_async_javascript_function(view, body.c_str(), static_cast<gssize>(body.size()), nullptr, world,
                                                 nullptr, nullptr, onScriptDone, ask);
}

}  // namespace quorvel::webhost
