// The page channel of a browser window: a message handler every page and
// frame of the window has, whatever its origin, that carries the page's
// text, with the window's secret, to the window's process as one event.
// Nothing else crosses: no bound operation, no window call, no answer.
#include <glib.h>

#include <fmt/format.h>

#include <bit>
#include <optional>

#include "shell/host_windows.h"

namespace quorvel::webhost {
namespace {

using S = Shape;

// A text property of the page's message and its size in bytes; none when
// the property is no text.
struct PageText {
  std::string text;
  std::size_t bytes = 0;
};

std::optional<PageText> textProperty(JSCValue* object, const char* name, std::size_t largest) {
  JSCValue* v = jsc_value_object_get_property(object, name);
  std::optional<PageText> out;
  if (v && jsc_value_is_string(v)) {
    // Every UTF-16 unit is at least one byte of UTF-8: a text longer than
    // the limit in units is not even copied.
    JSCValue* length = jsc_value_object_get_property(v, "length");
    const double units = length && jsc_value_is_number(length) ? jsc_value_to_double(length) : 0;
    if (length) g_object_unref(length);
    out.emplace();
    if (units > static_cast<double>(largest)) {
      out->bytes = largest + 1;
    } else if (gchar* text = jsc_value_to_string(v)) {
      out->text = text;
      out->bytes = out->text.size();
      g_free(text);
    }
  }
  if (v) g_object_unref(v);
  return out;
}

gboolean onPageChannelMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                              gpointer data) {
  auto* w = static_cast<Win*>(data);
  return boundary("page channel message", TRUE, [&]() -> gboolean {
    // The page learns nothing from the answer, not even whether it counted.
    JSCValue* none = jsc_value_new_undefined(jsc_value_get_context(value));
    webkit_script_message_reply_return_value(reply, none);
    g_object_unref(none);
    if (w->gone || !w->conn || !w->pageChannel.open() || !jsc_value_is_object(value)) return TRUE;
    auto secret = textProperty(value, "token", 256);
    auto text = textProperty(value, "text", w->pageChannel.largestMessage());
    if (!secret || !text) return TRUE;
    auto verdict = w->pageChannel.admit(secret->text, text->bytes, PageChannelGate::Clock::now());
    if (verdict != PageChannelGate::Verdict::pass) {
      // A flood is noted, not every message of it.
      if (std::has_single_bit(w->pageChannel.dropped()))
        logLine(fmt::format("{} page messages dropped, the last ({} bytes) {}", w->pageChannel.dropped(), text->bytes,
                            verdictText(verdict)));
      return TRUE;
    }
    sendToWithText(w->conn, {{"type", "event"}, {"event", w->pageChannel.event()}}, "text", text->text);
    return TRUE;
  });
}

}  // namespace

bool openPageChannel(Win* w, const Message& request) {
  if (!checkFields(request, {{"event", S::string, true}, {"secret", S::string, true}})) return false;
  const std::string event = textField(request, "event"), secret = textField(request, "secret");
  if (event.empty() || secret.empty()) return false;
  w->pageChannel = PageChannelGate(event, secret);
  if (!w->pageChannelHandler) {
    g_signal_connect(w->ucm, (std::string("script-message-with-reply-received::") + kPageChannelHandler).c_str(),
                     G_CALLBACK(onPageChannelMessage), w);
    webkit_user_content_manager_register_script_message_handler_with_reply(w->ucm, kPageChannelHandler, nullptr);
    w->pageChannelHandler = true;
  }
  return true;
}

const std::vector<Operation>& pageChannelOperations() {
  static const std::vector<Operation> ops = {
      {"pageChannel", Needs::window, {{"event", S::string, true}, {"secret", S::string, true}},
       [](const Call& call) -> Answer {
         if (!openPageChannel(call.window, call.args)) return fail("canal de mensagens das páginas inválido");
         return Json(true);
       }},
  };
  return ops;
}

}  // namespace quorvel::webhost
