// The web host's windows: one GTK window with a web view per window process,
// the page bridge of its front end, its menu, the window calls, page scripts,
// snapshots, icon, clipboard and screens.
#include <glib.h>

#include <algorithm>
#include <memory>

#include <fmt/format.h>

#include "base/build_settings.h"
#include "shell/host_state.h"
#include "shell/page_bridge.h"

namespace quorvel::webhost {
namespace {

using S = Shape;

// A window's size when its process gives none.
constexpr int kDefaultWidth = 1140, kDefaultHeight = 660;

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

void answerCall(PendingCall& call, const Result<Message>& r) {
  Message answer{{"ok", r.has_value()}};
  if (r)
    answer["value"] = *r;
  else
    answer["error"] = r.error().text();
  answerCallWith(call, answer.dump(-1, ' ', false, Message::error_handler_t::replace));
}

PendingCall keepReply(JSCValue* value, WebKitScriptMessageReply* r, bool asText = false) {
  return {webkit_script_message_reply_ref(r), JSC_CONTEXT(g_object_ref(jsc_value_get_context(value))), asText};
}

void answerNow(JSCValue* value, WebKitScriptMessageReply* r, const Result<Message>& result) {
  PendingCall call = keepReply(value, r);
  answerCall(call, result);
}

void refreshBridgeScript(Win* w) {
  webkit_user_content_manager_remove_all_scripts(w->ucm);
  std::string source = bridgeScript(w->secret, w->bindings);
  std::string pattern = std::string(kFrontEndOrigin) + "/*";
  const gchar* allow[] = {pattern.c_str(), nullptr};
  WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(w->ucm, script);
  webkit_user_script_unref(script);
}

void setClipboard(const std::string& text) {
  gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text.c_str(), -1);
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

void centerWindow(Win* w) {
  GdkDisplay* display = gdk_display_get_default();
  GdkWindow* gw = gtk_widget_get_window(w->window);
  GdkMonitor* monitor = gw ? gdk_display_get_monitor_at_window(display, gw) : gdk_display_get_primary_monitor(display);
  if (!monitor) monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) return;
  GdkRectangle area;
  gdk_monitor_get_workarea(monitor, &area);
  int width = 0, height = 0;
  gtk_window_get_size(GTK_WINDOW(w->window), &width, &height);
  gtk_window_move(GTK_WINDOW(w->window), area.x + std::max(0, (area.width - width) / 2),
                  area.y + std::max(0, (area.height - height) / 2));
}

// The window calls that both the page and its window process make.
bool applyRuntime(Win* w, const std::string& op, const Message& args) {
  GtkWindow* win = GTK_WINDOW(w->window);
  if (op == "setTitle") {
    w->title = textField(args, "title");
    gtk_window_set_title(win, w->title.c_str());
  } else if (op == "minimise") {
    gtk_window_iconify(win);
  } else if (op == "unminimise") {
    gtk_window_deiconify(win);
  } else if (op == "maximise") {
    gtk_window_maximize(win);
  } else if (op == "unmaximise") {
    gtk_window_unmaximize(win);
  } else if (op == "toggleMaximise") {
    if (w->state & GDK_WINDOW_STATE_MAXIMIZED)
      gtk_window_unmaximize(win);
    else
      gtk_window_maximize(win);
  } else if (op == "show") {
    gtk_widget_show(w->window);
    gtk_window_present(win);
  } else if (op == "hide") {
    gtk_widget_hide(w->window);
  } else if (op == "clipboardSet") {
    setClipboard(textField(args, "text"));
  } else {
    return false;
  }
  return true;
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

// ---------- menus ----------

void sendMenu(GtkMenuItem* item, gpointer data) {
  auto* w = static_cast<Win*>(data);
  boundary("menu entry", [&] {
    int id = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(item), "quorvel-menu-id"));
    sendTo(w->conn, {{"type", "menu"}, {"item", id}});
  });
}

// Entries of another shape are left out; depth is bounded so a deep menu
// cannot exhaust the stack.
GtkWidget* buildMenu(Win* w, const Message& items, bool bar, const std::string& prefix, int depth) {
  GtkWidget* menu = bar ? gtk_menu_bar_new() : gtk_menu_new();
  for (const auto& item : items) {
    if (!checkFields(item, {{"label", S::string}, {"separator", S::boolean}, {"items", S::array}, {"id", S::integer}}))
      continue;
    GtkWidget* mi;
    if (boolField(item, "separator", false)) {
      mi = gtk_separator_menu_item_new();
    } else {
      std::string label = textField(item, "label");
      mi = gtk_menu_item_new_with_label(label.c_str());
      w->menuItems[prefix + label] = mi;
      if (item.contains("items") && item["items"].is_array() && depth < 8) {
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(mi), buildMenu(w, item["items"], false, prefix + label + "/", depth + 1));
      } else {
        g_object_set_data(G_OBJECT(mi), "quorvel-menu-id", GINT_TO_POINTER(intField(item, "id", 0)));
        g_signal_connect(mi, "activate", G_CALLBACK(sendMenu), w);
      }
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), mi);
  }
  return menu;
}

void setMenu(Win* w, const Message& menu) {
  w->menuItems.clear();
  if (w->menubar) {
    gtk_widget_destroy(w->menubar);
    w->menubar = nullptr;
  }
  if (!menu.is_array() || menu.empty()) return;
  w->menubar = buildMenu(w, menu, true, "", 0);
  gtk_box_pack_start(GTK_BOX(w->box), w->menubar, FALSE, FALSE, 0);
  gtk_box_reorder_child(GTK_BOX(w->box), w->menubar, 0);
  gtk_widget_show_all(w->menubar);
}

// A bar above the page, saying once why the window came back.
void showNotice(Win* w, const std::string& text) {
  w->noticeText = text;
  GtkWidget* bar = gtk_info_bar_new();
  gtk_info_bar_set_message_type(GTK_INFO_BAR(bar), GTK_MESSAGE_WARNING);
  gtk_info_bar_set_show_close_button(GTK_INFO_BAR(bar), TRUE);
  GtkWidget* label = gtk_label_new(text.c_str());
  gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
  gtk_container_add(GTK_CONTAINER(gtk_info_bar_get_content_area(GTK_INFO_BAR(bar))), label);
  g_signal_connect(bar, "response", G_CALLBACK(+[](GtkInfoBar* b, gint, gpointer data) {
                     auto* win = static_cast<Win*>(data);
                     boundary("notice closed", [&] {
                       win->noticeText.clear();
                       win->notice = nullptr;
                       gtk_widget_destroy(GTK_WIDGET(b));
                     });
                   }),
                   w);
  gtk_box_pack_start(GTK_BOX(w->box), bar, FALSE, FALSE, 0);
  gtk_box_reorder_child(GTK_BOX(w->box), bar, w->menubar ? 1 : 0);
  gtk_widget_show_all(bar);
  w->notice = bar;
}

// The setting is the host's, for every window. GTK reloads the theme each
// time it is set, even to the value it has, which costs a window tens of ms.
void preferDarkTheme(bool dark) {
  GtkSettings* settings = gtk_settings_get_default();
  gboolean now = FALSE;
  g_object_get(settings, "gtk-application-prefer-dark-theme", &now, nullptr);
  if ((now != FALSE) != dark) g_object_set(settings, "gtk-application-prefer-dark-theme", dark ? TRUE : FALSE, nullptr);
}

// ---------- lifecycle ----------

gboolean onCloseTimeout(gpointer data) {
  auto* w = static_cast<Win*>(data);
  return boundary("close time-out", G_SOURCE_REMOVE, [&]() -> gboolean {
    w->closeTimer = 0;
    logLine("the window process did not answer the close request; closing anyway");
    destroyWindow(w);
    return G_SOURCE_REMOVE;
  });
}

gboolean onDeleteEvent(GtkWidget*, GdkEvent*, gpointer data) {
  auto* w = static_cast<Win*>(data);
  return boundary("window close", TRUE, [&]() -> gboolean {
    if (!w->conn) return FALSE;
    if (w->closeAsk == 0) {
      w->closeAsk = w->nextAsk++;
      sendTo(w->conn, {{"type", "closeRequested"}, {"id", w->closeAsk}});
      // A window process that hangs must not keep its window for ever.
      w->closeTimer = g_timeout_add(15000, onCloseTimeout, w);
    }
    return TRUE;
  });
}

gboolean freeWin(gpointer data) {
  delete static_cast<Win*>(data);
  return G_SOURCE_REMOVE;
}

void onWindowDestroyed(GtkWidget*, gpointer data) {
  auto* w = static_cast<Win*>(data);
  boundary("window destroyed", [&] {
    if (w->gone) return;
    w->gone = true;
    if (w->closeTimer) g_source_remove(w->closeTimer);
    w->closeTimer = 0;
    for (auto& [_, call] : w->calls) answerCall(call, fail("a janela foi fechada"));
    w->calls.clear();
    g_signal_handlers_disconnect_by_data(w->ucm, w);
    g_object_unref(w->ucm);
    finishDialogsOf(w->host, w->serial);
    if (w->conn) {
      sendTo(w->conn, {{"type", "closed"}});
      w->conn->window = nullptr;
    }
    w->host->windows.erase(w->serial);
    armLinger(w->host);
    g_idle_add(freeWin, w);
  });
}

gboolean onWindowState(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  static_cast<Win*>(data)->state = event->new_window_state;
  return FALSE;
}

void prepareSpareViewSoon(Host* h);

void onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* w = static_cast<Win*>(data);
  boundary("page load", [&] {
    // The first window of a host that is starting waited for its web process
    // to start; the next spare's starts now, not beside it.
    if (event == WEBKIT_LOAD_COMMITTED) prepareSpareViewSoon(w->host);
    if (event != WEBKIT_LOAD_FINISHED) return;
    sendTo(w->conn, {{"type", "domReady"}});
  });
}

gboolean onLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer) {
  return boundary("page load failure", FALSE, [&]() -> gboolean {
    logLine(fmt::format("could not load {}: {}", uri ? uri : "", error ? error->message : ""));
    return FALSE;
  });
}

void onViewClose(WebKitWebView*, gpointer data) {
  boundary("view close", [&] { destroyWindow(static_cast<Win*>(data)); });
}

gboolean onWebProcessTerminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer) {
  return boundary("web process ended", FALSE, [&]() -> gboolean {
    logLine(fmt::format("web process ended ({}); reloading", static_cast<int>(reason)));
    webkit_web_view_reload(view);
    return FALSE;
  });
}

// No page of this program asks for the camera, the position or the like: a
// request is some page's own, refused and noted.
gboolean onPermissionRequest(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  return boundary("permission request", TRUE, [&]() -> gboolean {
    logLine(fmt::format("refused a page's permission request ({})", G_OBJECT_TYPE_NAME(request)));
    webkit_permission_request_deny(request);
    return TRUE;
  });
}

// A navigation without an address is nothing to follow; the rest goes on as
// the engine decides.
gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  return boundary("navigation request", TRUE, [&]() -> gboolean {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
      return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = action ? webkit_navigation_action_get_request(action) : nullptr;
    const gchar* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    if (!uri || !*uri) {
      logLine("ignored a navigation without an address");
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    return FALSE;
  });
}

// Without composited layers until a window asks for them (see takeView): where the
// GPU is a software one (a virtual machine, a remote desktop) their textures and
// shader code cost a page's web process more memory than the page itself.
WebKitWebView* newView(Host* h, WebKitUserContentManager* ucm) {
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", h->context, "user-content-manager",
                                            ucm, "settings", settings, "is-controlled-by-automation",
                                            h->automation ? TRUE : FALSE, nullptr));
  g_object_unref(settings);
  return view;
}

gboolean onSpareDue(gpointer data) {
  auto* h = static_cast<Host*>(data);
  h->spareIdle = 0;
  boundary("spare view", [&] { prepareSpareView(h); });
  return G_SOURCE_REMOVE;
}

// The next spare starts once the main loop has nothing more urgent: after the
// window that took the last one has shown and its page's first requests.
void prepareSpareViewSoon(Host* h) {
  if (h->automation || h->spareView || h->spareIdle) return;
  h->spareIdle = g_idle_add_full(G_PRIORITY_LOW, onSpareDue, h, nullptr);
}

void onSpareLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* h = static_cast<Host*>(data);
  if (event != WEBKIT_LOAD_FINISHED || view != h->spareView || h->spareReady) return;
  h->spareReady = true;
  // A view that has never been in a window still sets up its drawing when a
  // window takes it (100-150 ms before its page starts loading, here); in an
  // offscreen window it does so now. Only once its process has started: one
  // moved between windows while starting waits longer.
  h->spareHolder = gtk_offscreen_window_new();
  gtk_window_set_default_size(GTK_WINDOW(h->spareHolder), kDefaultWidth, kDefaultHeight);
  gtk_container_add(GTK_CONTAINER(h->spareHolder), GTK_WIDGET(view));
  gtk_widget_show_all(h->spareHolder);
}

// The spare view if there is one, even one still starting (its content
// manager goes with it), else a new one; ready tells whether it had started.
// Views start without composited layers and a window whose page wants them turns
// them on before its first page: a web process that has drawn with layers ends
// when its view is told to drop them.
WebKitWebView* takeView(Host* h, WebKitUserContentManager** ucm, bool accelerated, bool* ready) {
  *ready = std::exchange(h->spareReady, false);
  WebKitWebView* view;
  if (h->spareView) {
    g_signal_handlers_disconnect_by_func(h->spareView, reinterpret_cast<gpointer>(onSpareLoadChanged), h);
    if (GtkWidget* holder = std::exchange(h->spareHolder, nullptr)) {
      gtk_container_remove(GTK_CONTAINER(holder), GTK_WIDGET(h->spareView));
      gtk_widget_destroy(holder);
    }
    *ucm = std::exchange(h->spareUcm, nullptr);
    view = std::exchange(h->spareView, nullptr);
  } else {
    *ucm = webkit_user_content_manager_new();
    view = WEBKIT_WEB_VIEW(g_object_ref_sink(newView(h, *ucm)));
  }
  if (accelerated)
    webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS);
  return view;
}

std::vector<std::string> namesOf(const Message& list) {
  std::vector<std::string> out;
  if (list.is_array())
    for (const auto& name : list)
      if (name.is_string()) out.push_back(name.get<std::string>());
  return out;
}

GdkRGBA backgroundOf(const Message& o) {
  double c[4] = {255, 255, 255, 1.0};
  if (auto bg = o.find("background"); bg != o.end() && bg->is_array())
    for (std::size_t i = 0; i < 4 && i < bg->size(); ++i)
      if ((*bg)[i].is_number()) c[i] = std::clamp((*bg)[i].get<double>(), 0.0, i < 3 ? 255.0 : 1.0);
  return {c[0] / 255.0, c[1] / 255.0, c[2] / 255.0, c[3]};
}

Answer openWindow(const Call& call) {
  Conn* c = call.conn;
  if (c->window) return fail("a janela deste processo já foi aberta");
  Host* h = call.host;
  static const Message kNone = Message::object();
  const Message& o = call.args.contains("options") ? call.args["options"] : kNone;
  if (auto s = checkFields(o, {{"title", S::string},
                               {"width", S::integer},
                               {"height", S::integer},
                               {"minWidth", S::integer},
                               {"minHeight", S::integer},
                               {"startHidden", S::boolean},
                               {"background", S::array},
                               {"lightTheme", S::boolean},
                               {"menu", S::array},
                               {"url", S::string},
                               {"notice", S::string},
                               {"accelerated", S::boolean}});
      !s)
    return fail(s.error());
  auto* w = new Win;
  w->host = h;
  w->serial = h->nextSerial++;
  w->conn = c;
  w->secret = newBridgeSecret();
  w->bindings = namesOf(call.args.contains("bindings") ? call.args["bindings"] : Message());
  w->title = o.contains("title") ? o["title"].get<std::string>() : std::string(settings::kProductName);

  // Held here until the window's box holds it.
  const bool othersOpen = !h->windows.empty();
  bool spareReady = false;
  WebKitWebView* view = takeView(h, &w->ucm, boolField(o, "accelerated", true), &spareReady);
  g_signal_connect(w->ucm, (std::string("script-message-with-reply-received::") + kBridgeHandler).c_str(),
                   G_CALLBACK(onBridgeMessage), w);
  webkit_user_content_manager_register_script_message_handler_with_reply(w->ucm, kBridgeHandler, nullptr);
  refreshBridgeScript(w);

  w->view = view;
  WebKitSettings* s = webkit_web_view_get_settings(w->view);
  webkit_settings_set_javascript_can_access_clipboard(s, FALSE);
  if (h->automation) webkit_settings_set_enable_developer_extras(s, TRUE);
  GdkRGBA rgba = backgroundOf(o);
  webkit_web_view_set_background_color(w->view, &rgba);

  w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(w->window), w->title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(w->window), std::max(1, intField(o, "width", kDefaultWidth)),
                              std::max(1, intField(o, "height", kDefaultHeight)));
  int minW = intField(o, "minWidth", 0), minH = intField(o, "minHeight", 0);
  if (minW > 0 || minH > 0) {
    GdkGeometry g{};
    g.min_width = std::max(1, minW);
    g.min_height = std::max(1, minH);
    gtk_window_set_geometry_hints(GTK_WINDOW(w->window), nullptr, &g, GDK_HINT_MIN_SIZE);
  }
  w->box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_container_add(GTK_CONTAINER(w->window), w->box);
  gtk_box_pack_end(GTK_BOX(w->box), GTK_WIDGET(w->view), TRUE, TRUE, 0);
  g_object_unref(view);
  setMenu(w, o.contains("menu") ? o["menu"] : Message::array());
  if (std::string notice = textField(o, "notice"); !notice.empty()) showNotice(w, notice);

  g_signal_connect(w->window, "delete-event", G_CALLBACK(onDeleteEvent), w);
  g_signal_connect(w->window, "destroy", G_CALLBACK(onWindowDestroyed), w);
  g_signal_connect(w->window, "window-state-event", G_CALLBACK(onWindowState), w);
  g_signal_connect(w->view, "load-changed", G_CALLBACK(onLoadChanged), w);
  g_signal_connect(w->view, "load-failed", G_CALLBACK(onLoadFailed), w);
  g_signal_connect(w->view, "close", G_CALLBACK(onViewClose), w);
  g_signal_connect(w->view, "web-process-terminated", G_CALLBACK(onWebProcessTerminated), w);
  g_signal_connect(w->view, "permission-request", G_CALLBACK(onPermissionRequest), w);
  g_signal_connect(w->view, "decide-policy", G_CALLBACK(onDecidePolicy), w);

  preferDarkTheme(!boolField(o, "lightTheme", true));

  gtk_widget_show_all(w->box);
  gtk_widget_grab_focus(GTK_WIDGET(w->view));
  if (!boolField(o, "startHidden", false)) gtk_widget_show(w->window);

  c->window = w;
  h->windows[w->serial] = w;
  h->lastWindow = w->serial;
  stopLinger(h);
  std::string url = textField(o, "url");
  webkit_web_view_load_uri(w->view, url.empty() ? "quorvel://app/index.html" : url.c_str());
  // The next window may come as soon as this one has shown (apps opened one
  // after another from the manager): its spare starts now, while this page
  // loads in a process that is already running, so that it is ready by then.
  if (spareReady || othersOpen) prepareSpareViewSoon(h);
  return Json::object();
}

// ---------- async page work ----------

struct ScriptAsk {
  Host* host;
  std::uint64_t connSerial;
  std::int64_t id;
};

void onScriptDone(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<ScriptAsk> ask(static_cast<ScriptAsk*>(data));
  boundary("script result", [&] {
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
    if (!value) {
      replyLater(ask->host, ask->connSerial, ask->id, fail(error ? error->message : "falha ao executar o script"));
      if (error) g_error_free(error);
      return;
    }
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
    if (!surface) {
      replyLater(ask->host, ask->connSerial, ask->id, fail(error ? error->message : "falha ao capturar a janela"));
      if (error) g_error_free(error);
      return;
    }
    std::string png;
    cairo_surface_write_to_png_stream(surface, appendPng, &png);
    cairo_surface_destroy(surface);
    gchar* b64 = g_base64_encode(reinterpret_cast<const guchar*>(png.data()), png.size());
    replyLater(ask->host, ask->connSerial, ask->id, Json(std::string(b64)));
    g_free(b64);
  });
}

// ---------- screens, icon ----------

Json rectJson(const GdkRectangle& r) { return {{"x", r.x}, {"y", r.y}, {"width", r.width}, {"height", r.height}}; }

Json screensJson(Win* w) {
  GdkDisplay* display = gdk_display_get_default();
  GdkMonitor* current = nullptr;
  if (w && gtk_widget_get_window(w->window))
    current = gdk_display_get_monitor_at_window(display, gtk_widget_get_window(w->window));
  Json out = Json::array();
  for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
    GdkMonitor* m = gdk_display_get_monitor(display, i);
    GdkRectangle geometry, work;
    gdk_monitor_get_geometry(m, &geometry);
    gdk_monitor_get_workarea(m, &work);
    int scale = std::max(1, gdk_monitor_get_scale_factor(m));
    out.push_back({{"isCurrent", m == current},
                   {"isPrimary", gdk_monitor_is_primary(m) != FALSE},
                   {"width", geometry.width * scale},
                   {"height", geometry.height * scale},
                   {"logicalWidth", geometry.width},
                   {"logicalHeight", geometry.height},
                   {"geometry", rectJson(geometry)},
                   {"workArea", rectJson(work)}});
  }
  return out;
}

// The usual icon sizes, scaled down from the image (never up, its shape kept), so
// that desktops and window lists pick the one they show without scaling a large logo.
GList* iconSizes(GdkPixbuf* image) {
  const int width = gdk_pixbuf_get_width(image), height = gdk_pixbuf_get_height(image);
  const int side = std::max(width, height);
  GList* icons = nullptr;
  bool whole = false;
  for (int size : {16, 24, 32, 48, 64, 128, 256}) {
    if (size > side) break;
    const int w = std::max(1, width * size / side), h = std::max(1, height * size / side);
    icons = g_list_append(icons, gdk_pixbuf_scale_simple(image, w, h, GDK_INTERP_BILINEAR));
    whole = size == side;
  }
  if (side < 256 && !whole) icons = g_list_append(icons, g_object_ref(image));
  return icons;
}

Result<GList*> decodeIcon(const std::string& b64) {
  gsize len = 0;
  guchar* bytes = g_base64_decode(b64.c_str(), &len);
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  GError* error = nullptr;
  bool okWrite = gdk_pixbuf_loader_write(loader, bytes, len, &error) && gdk_pixbuf_loader_close(loader, &error);
  g_free(bytes);
  Result<GList*> result = fail("não foi possível carregar o ícone");
  if (!okWrite) {
    result = fail(std::string("não foi possível carregar o ícone: ") + (error ? error->message : "formato desconhecido"));
    if (error) g_error_free(error);
    gdk_pixbuf_loader_close(loader, nullptr);
  } else if (GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader)) {
    result = iconSizes(pixbuf);
  }
  g_object_unref(loader);
  return result;
}

// A logo is decoded and scaled off the main loop: it comes as the window's
// page makes its first calls, which would wait for it.
struct IconAsk {
  Host* host;
  std::uint64_t winSerial, connSerial;
  std::int64_t id;
  std::uint64_t number;  // the window's latest ask is the one shown
  std::string b64;
  Result<GList*> icons = nullptr;
};

void decodeIconInThread(GTask* task, gpointer, gpointer data, GCancellable*) {
  auto* ask = static_cast<IconAsk*>(data);
  ask->icons = decodeIcon(ask->b64);
  g_task_return_boolean(task, TRUE);
}

void onIconDecoded(GObject*, GAsyncResult*, gpointer data) {
  std::unique_ptr<IconAsk> ask(static_cast<IconAsk*>(data));
  boundary("window icon", [&] {
    if (!ask->icons) return replyLater(ask->host, ask->connSerial, ask->id, std::unexpected(ask->icons.error()));
    Win* w = winBySerial(ask->host, ask->winSerial);
    if (w && w->iconAsks == ask->number) gtk_window_set_icon_list(GTK_WINDOW(w->window), *ask->icons);
    g_list_free_full(*ask->icons, g_object_unref);
    replyLater(ask->host, ask->connSerial, ask->id, Json(true));
  });
}

Answer setIcon(const Call& call) {
  Win* w = call.window;
  auto* ask = new IconAsk{call.host, w->serial, call.conn->serial, call.id, ++w->iconAsks, textField(call.args, "data")};
  GTask* task = g_task_new(nullptr, nullptr, onIconDecoded, ask);
  g_task_set_task_data(task, ask, nullptr);
  g_task_run_in_thread(task, decodeIconInThread);
  g_object_unref(task);
  return kRepliesLater;
}

Answer done() { return Json(true); }

Answer runtimeOp(const Call& call, const char* op) {
  applyRuntime(call.window, op, call.args);
  return done();
}

template <const char* Op>
Answer runtimeEntry(const Call& call) {
  return runtimeOp(call, Op);
}

constexpr char kSetTitle[] = "setTitle", kMinimise[] = "minimise", kUnminimise[] = "unminimise",
               kMaximise[] = "maximise", kUnmaximise[] = "unmaximise", kToggleMaximise[] = "toggleMaximise",
               kShow[] = "show", kHide[] = "hide";

}  // namespace

// A new web process is most of what a window waits for when the host already
// runs: the next window takes a view whose process was started ahead. Not under
// automation, where WebDriver would count every view as a window.
void prepareSpareView(Host* h) {
  if (h->automation || h->spareView) return;
  h->spareUcm = webkit_user_content_manager_new();
  h->spareView = WEBKIT_WEB_VIEW(g_object_ref_sink(newView(h, h->spareUcm)));
  h->spareReady = false;
  g_signal_connect(h->spareView, "load-changed", G_CALLBACK(onSpareLoadChanged), h);
  // An empty page of the front end's origin starts the process its first page keeps.
  webkit_web_view_load_html(h->spareView, "", "quorvel://app/");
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

bool isFrontEndPage(Win* w) {
  const char* uri = webkit_web_view_get_uri(w->view);
  return uri && std::string_view(uri).starts_with(std::string(kFrontEndOrigin) + "/");
}

void destroyWindow(Win* w) {
  if (!w->gone && w->window) gtk_widget_destroy(w->window);
}

void deliverEvent(Win* w, const std::string& event, const Message& data) {
  Json plain = data;  // the statement only needs the values
  webkit_web_view_evaluate_javascript(w->view, deliverEventScript(event, plain).c_str(), -1, nullptr, nullptr, nullptr,
                                      nullptr, nullptr);
}

void answerCloseRequest(Win* w, bool keep) {
  w->closeAsk = 0;
  if (w->closeTimer) g_source_remove(w->closeTimer);
  w->closeTimer = 0;
  if (!keep) destroyWindow(w);
}

namespace {

std::optional<PendingCall> takeCall(Win* w, std::int64_t id) {
  auto it = w->calls.find(id);
  if (it == w->calls.end()) return std::nullopt;
  PendingCall call = it->second;
  w->calls.erase(it);
  return call;
}

}  // namespace

void answerPageCall(Win* w, std::int64_t id, const Result<Message>& r) {
  if (auto call = takeCall(w, id)) answerCall(*call, r);
}

void answerPageCallText(Win* w, std::int64_t id, const std::string& valueText) {
  // The window process is this window's own back end; the page reads the text.
  if (auto call = takeCall(w, id)) answerCallWith(*call, R"({"ok":true,"value":)" + valueText + "}");
}

void runScriptIn(WebKitWebView* view, Conn* c, std::int64_t id, const std::string& js) {
  // The body is wrapped in a function; a last line comment must not swallow its end.
  std::string body = js + "\n";
  webkit_web_view_call_async_javascript_function(view, body.c_str(), static_cast<gssize>(body.size()), nullptr, nullptr,
                                                 nullptr, nullptr, onScriptDone, new ScriptAsk{c->host, c->serial, id});
}

const std::vector<Operation>& windowOperations() {
  static const std::vector<Operation> ops = {
      {"open", Needs::nothing, {{"options", S::object}, {"bindings", S::array}}, openWindow},
      {"clipboardSet", Needs::nothing, {{"text", S::string}},
       [](const Call& call) -> Answer {
         setClipboard(textField(call.args, "text"));
         return done();
       }},
      {"clipboardGet", Needs::nothing, {},
       [](const Call& call) -> Answer {
         requestClipboard(new ClipboardAsk{call.host, call.conn->serial, call.id, {}});
         return kRepliesLater;
       }},
      {"screens", Needs::nothing, {}, [](const Call& call) -> Answer { return screensJson(call.conn->window); }},
      {"bind", Needs::window, {{"names", S::array}},
       [](const Call& call) -> Answer {
         call.window->bindings = namesOf(call.args.contains("names") ? call.args["names"] : Message());
         refreshBridgeScript(call.window);
         return done();
       }},
      {"setSize", Needs::window, {{"width", S::integer}, {"height", S::integer}},
       [](const Call& call) -> Answer {
         gtk_window_resize(GTK_WINDOW(call.window->window), std::max(1, intField(call.args, "width", 1)),
                           std::max(1, intField(call.args, "height", 1)));
         return done();
       }},
      {"getSize", Needs::window, {},
       [](const Call& call) -> Answer {
         int width = 0, height = 0;
         gtk_window_get_size(GTK_WINDOW(call.window->window), &width, &height);
         return Json{{"width", width}, {"height", height}};
       }},
      {"isMaximised", Needs::window, {},
       [](const Call& call) -> Answer { return Json((call.window->state & GDK_WINDOW_STATE_MAXIMIZED) != 0); }},
      {"isMinimised", Needs::window, {},
       [](const Call& call) -> Answer { return Json((call.window->state & GDK_WINDOW_STATE_ICONIFIED) != 0); }},
      {"setPosition", Needs::window, {{"x", S::integer}, {"y", S::integer}},
       [](const Call& call) -> Answer {
         gtk_window_move(GTK_WINDOW(call.window->window), intField(call.args, "x", 0), intField(call.args, "y", 0));
         return done();
       }},
      {"center", Needs::window, {},
       [](const Call& call) -> Answer {
         centerWindow(call.window);
         return done();
       }},
      {"setMenu", Needs::window, {{"menu", S::array}},
       [](const Call& call) -> Answer {
         setMenu(call.window, call.args.contains("menu") ? call.args["menu"] : Message::array());
         return done();
       }},
      {"setIcon", Needs::window, {{"data", S::string, true}}, setIcon},
      {"runScript", Needs::window, {{"js", S::string, true}},
       [](const Call& call) -> Answer {
         runScriptIn(call.window->view, call.conn, call.id, textField(call.args, "js"));
         return kRepliesLater;
       }},
      {"snapshot", Needs::window, {},
       [](const Call& call) -> Answer {
         webkit_web_view_get_snapshot(call.window->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE,
                                      nullptr, onSnapshotDone, new ScriptAsk{call.host, call.conn->serial, call.id});
         return kRepliesLater;
       }},
      {"destroy", Needs::window, {},
       [](const Call& call) -> Answer {
         reply(call.conn, call.id, Json(true));
         destroyWindow(call.window);
         return kRepliesLater;
       }},
      {kSetTitle, Needs::window, {{"title", S::string}}, runtimeEntry<kSetTitle>},
      {kMinimise, Needs::window, {}, runtimeEntry<kMinimise>},
      {kUnminimise, Needs::window, {}, runtimeEntry<kUnminimise>},
      {kMaximise, Needs::window, {}, runtimeEntry<kMaximise>},
      {kUnmaximise, Needs::window, {}, runtimeEntry<kUnmaximise>},
      {kToggleMaximise, Needs::window, {}, runtimeEntry<kToggleMaximise>},
      {kShow, Needs::window, {}, runtimeEntry<kShow>},
      {kHide, Needs::window, {}, runtimeEntry<kHide>},
  };
  return ops;
}

}  // namespace quorvel::webhost
