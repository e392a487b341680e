// The web host's hidden views: offscreen web views for rendered captures,
// each with the storage of the profile folder its client names, never the
// program's own.
#include <algorithm>

#include "base/paths.h"
#include "shell/host_state.h"
#include "shell/page_bridge.h"

namespace quorvel::webhost {
namespace {

using S = Shape;

gboolean onHiddenMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* r, gpointer data) {
  auto* hv = static_cast<HiddenView*>(data);
  return boundary("hidden view message", TRUE, [&]() -> gboolean {
    // Whatever the page posts arrives as its text.
    char* text = jsc_value_to_string(value);
    // The view keeps its connection's serial, not a pointer: once no connection has that serial,
    // the text is dropped.
    if (Conn* c = connBySerial(hv->host, hv->connSerial))
      sendTo(c, {{"type", "hiddenMessage"}, {"view", hv->id}, {"text", text ? text : ""}});
    g_free(text);
    JSCValue* none = jsc_value_new_null(jsc_value_get_context(value));
    // The page's postMessage promise settles with null either way, so a script awaiting it does
    // not hang.
    webkit_script_message_reply_return_value(r, none);
    g_object_unref(none);
    return TRUE;
  });
}

// Views that name the same profile share one context, and so cookies and storage. The map keeps
// the context's reference, and closing a view leaves it there for the next one. The key is the
// plain text: "/a/p" and "/a/p/" get a context each.
WebKitWebContext* hiddenContext(Host* h, const std::string& profile) {
  auto it = h->hiddenContexts.find(profile);
  if (it != h->hiddenContexts.end()) return it->second;
  std::string cache = profile + "/cache";
  WebKitWebsiteDataManager* dm = webkit_website_data_manager_new("base-data-directory", profile.c_str(),
                                                                 "base-cache-directory", cache.c_str(), nullptr);
  WebKitWebContext* ctx = webkit_web_context_new_with_website_data_manager(dm);
  g_object_unref(dm);
  h->hiddenContexts[profile] = ctx;
  return ctx;
}

// Both failures return before anything is allocated, and the view enters the map only once it is
// complete, so no half-built view can be found by its id.
Answer createHidden(const Call& call) {
  Host* h = call.host;
  std::string profile = textField(call.args, "profileDir");
  if (profile.empty()) return fail("pasta de perfil obrigatória para a visão oculta");
  if (auto s = makeDirs(profile); !s) return fail(s.error().wrap("falha ao preparar perfil"));
  auto* hv = new HiddenView{h, h->nextHidden++, call.conn->serial, nullptr, nullptr};
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  // Connected before the handler is registered, so no message can come in unheard. The view's
  // record is the signal's data, which destroyHidden uses to disconnect it.
  g_signal_connect(ucm, (std::string("script-message-with-reply-received::") + kHiddenHandler).c_str(),
                   G_CALLBACK(onHiddenMessage), hv);
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, kHiddenHandler, nullptr);
  // The shim comes first so that the client's script can use it; the line break keeps a comment on
  // the shim's last line from swallowing the script's start.
  std::string source = hiddenViewShim() + "\n" + textField(call.args, "script");
  WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, script);
  webkit_user_script_unref(script);
  hv->view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", hiddenContext(h, profile), "user-content-manager", ucm, nullptr));
  g_object_unref(ucm);
  GdkRGBA white{1, 1, 1, 1};
  webkit_web_view_set_background_color(hv->view, &white);
  hv->offscreen = gtk_offscreen_window_new();
  gtk_window_set_default_size(GTK_WINDOW(hv->offscreen), intField(call.args, "width", 1280, 64, 16384), intField(call.args, "height", 800, 64, 16384));
  gtk_container_add(GTK_CONTAINER(hv->offscreen), GTK_WIDGET(hv->view));
  // WebKit draws only a shown widget; the offscreen window lets it count as shown without
  // appearing on the screen.
  gtk_widget_show_all(hv->offscreen);
  h->hidden[hv->id] = hv;
  return Json{{"view", hv->id}};
}

// The order matters: the content manager is reached through the view, so the signal goes while the
// view still lives, then the window takes the view with it. The record is freed last, and the
// caller's pointer is dead afterwards.
void destroyHidden(HiddenView* hv) {
  hv->host->hidden.erase(hv->id);
  g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(hv->view), hv);
  gtk_widget_destroy(hv->offscreen);
  delete hv;
}

// Only the connection that made a view may use it.
HiddenView* hiddenOf(const Call& call) {
  // An unknown id and another connection's view both give null, so the client gets the same error:
  // view 3 made by serial 7 does not exist for serial 8.
  auto it = call.host->hidden.find(call.args["view"].get<std::int64_t>());
  if (it == call.host->hidden.end() || it->second->connSerial != call.conn->serial) return nullptr;
  return it->second;
}

// Makes a one-argument handler for the operations table out of a function that needs the view, so
// the ownership check runs before each of them.
template <Answer (*Run)(const Call&, HiddenView*)>
Answer withView(const Call& call) {
  HiddenView* hv = hiddenOf(call);
  if (!hv) return fail("visão oculta não encontrada");
  return Run(call, hv);
}

// Answers once the load is requested, not when the page has loaded.
Answer navigate(const Call& call, HiddenView* hv) {
  std::string url = textField(call.args, "url");
  webkit_web_view_load_uri(hv->view, url.empty() ? "about:blank" : url.c_str());
  return Json(true);
}

// The text runs as a function body, so "return 2" answers 2. The reply goes out later under this
// call's id, as an error if a new document loads first.
Answer runScript(const Call& call, HiddenView* hv) {
  runScriptIn(hv->view, call.conn, call.id, textField(call.args, "js"));
  return kRepliesLater;
}

Answer close(const Call&, HiddenView* hv) {
  destroyHidden(hv);
  return Json(true);
}

}  // namespace

void destroyHiddenViewsOf(Host* h, std::uint64_t connSerial) {
  // Collected first because destroyHidden erases from the map, which would invalidate the loop's
  // iterator.
  std::vector<HiddenView*> views;
  for (auto& [_, hv] : h->hidden)
    if (hv->connSerial == connSerial) views.push_back(hv);
  for (auto* hv : views) destroyHidden(hv);
}

const std::vector<Operation>& hiddenViewOperations() {
  static const std::vector<Operation> ops = {
      {"hiddenCreate", Needs::nothing,
       {{"profileDir", S::string}, {"script", S::string}, {"width", S::integer}, {"height", S::integer}}, createHidden},
      {"hiddenNavigate", Needs::nothing, {{"view", S::integer, true}, {"url", S::string}}, withView<navigate>},
      {"hiddenRunScript", Needs::nothing, {{"view", S::integer, true}, {"js", S::string}}, withView<runScript>},
      {"hiddenClose", Needs::nothing, {{"view", S::integer, true}}, withView<close>},
  };
  return ops;
}

}  // namespace quorvel::webhost
