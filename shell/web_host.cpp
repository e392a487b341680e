#include "shell/web_host.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/build_settings.h"
#include "base/paths.h"
#include "shell/front_end_scheme.h"
#include "shell/host_paths.h"
#include "shell/page_bridge.h"
#include "shell/protocol.h"

namespace quorvel {
namespace {

using webhost::encodeMessage;

struct Host;
struct Win;

struct Conn {
  Host* host = nullptr;
  std::uint64_t serial = 0;
  int fd = -1;
  guint inWatch = 0, outWatch = 0;
  webhost::MessageReader reader;
  std::string out;
  bool greeted = false, test = false, dead = false;
  long pid = 0;
  Win* window = nullptr;
};

struct PendingCall {
  WebKitScriptMessageReply* reply = nullptr;
  JSCContext* context = nullptr;
};

struct Win {
  Host* host = nullptr;
  std::uint64_t serial = 0;
  Conn* conn = nullptr;
  GtkWidget* window = nullptr;
  GtkWidget* box = nullptr;
  GtkWidget* menubar = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* ucm = nullptr;
  std::string secret;
  std::vector<std::string> bindings;
  std::string title;
  std::map<std::int64_t, PendingCall> calls;
  std::map<std::string, GtkWidget*> menuItems;  // "Arquivo/Voltar" -> entry, for the test channel
  std::int64_t nextAsk = 1;
  std::int64_t closeAsk = 0;
  guint closeTimer = 0;
  GdkWindowState state = GdkWindowState(0);
  bool gone = false;
};

struct HiddenView {
  Host* host = nullptr;
  std::int64_t id = 0;
  std::uint64_t connSerial = 0;
  GtkWidget* offscreen = nullptr;
  WebKitWebView* view = nullptr;
};

struct Dialog {
  std::int64_t id = 0;
  std::uint64_t connSerial = 0;
  std::int64_t requestId = 0;
  std::uint64_t winSerial = 0;
  std::string kind;  // "openFile", "saveFile", "pickFolder", "messageBox"
  std::string title;
  GtkFileChooserNative* chooser = nullptr;
  GtkWidget* box = nullptr;
  std::vector<std::string> buttons;
};

struct Host {
  webhost::HostPaths paths;
  int listenFd = -1;
  WebKitWebContext* context = nullptr;
  std::map<std::string, WebKitWebContext*> hiddenContexts;
  std::map<std::uint64_t, Conn*> conns;
  std::map<std::uint64_t, Win*> windows;
  std::map<std::int64_t, HiddenView*> hidden;
  std::map<std::int64_t, Dialog*> dialogs;
  std::uint64_t nextSerial = 1;
  std::int64_t nextHidden = 1, nextDialog = 1;
  guint lingerTimer = 0;
  int lingerMs = 3000;
  bool automation = false, testChannel = false;
  std::string automationName;
  std::uint64_t lastWindow = 0;
};

bool envFlag(const char* name) {
  const char* v = std::getenv(name);
  return v && *v && std::string_view(v) != "0";
}

void logLine(const std::string& text) { std::fprintf(stderr, "web host: %s\n", text.c_str()); }

// ---------- connections ----------

void closeConn(Conn* c);
void destroyWindow(Win* w);
void armLinger(Host* h);

gboolean onWritable(gint, GIOCondition, gpointer data) {
  auto* c = static_cast<Conn*>(data);
  while (!c->out.empty()) {
    ssize_t n = ::send(c->fd, c->out.data(), c->out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return G_SOURCE_CONTINUE;
    if (n <= 0) {
      c->outWatch = 0;
      closeConn(c);
      return G_SOURCE_REMOVE;
    }
    c->out.erase(0, static_cast<std::size_t>(n));
  }
  c->outWatch = 0;
  return G_SOURCE_REMOVE;
}

void sendTo(Conn* c, const Json& message) {
  if (!c || c->dead) return;
  bool idle = c->out.empty();
  c->out += encodeMessage(message);
  if (idle && c->outWatch == 0) {
    onWritable(c->fd, G_IO_OUT, c);
    if (!c->dead && !c->out.empty() && c->outWatch == 0)
      c->outWatch = g_unix_fd_add(c->fd, G_IO_OUT, onWritable, c);
  }
}

Conn* connBySerial(Host* h, std::uint64_t serial) {
  auto it = h->conns.find(serial);
  return it == h->conns.end() || it->second->dead ? nullptr : it->second;
}

Win* winBySerial(Host* h, std::uint64_t serial) {
  auto it = h->windows.find(serial);
  return it == h->windows.end() || it->second->gone ? nullptr : it->second;
}

void reply(Conn* c, std::int64_t id, const Result<Json>& r) {
  if (id == 0) return;
  Json m{{"type", "reply"}, {"id", id}, {"ok", r.has_value()}};
  if (r)
    m["value"] = *r;
  else
    m["error"] = r.error().text();
  sendTo(c, m);
}

void replyLater(Host* h, std::uint64_t connSerial, std::int64_t id, const Result<Json>& r) {
  if (Conn* c = connBySerial(h, connSerial)) reply(c, id, r);
}

// ---------- page bridge ----------

void answerCall(PendingCall& call, const Result<Json>& r) {
  Json answer{{"ok", r.has_value()}};
  if (r)
    answer["value"] = *r;
  else
    answer["error"] = r.error().text();
  std::string text = answer.dump(-1, ' ', false, Json::error_handler_t::replace);
  JSCValue* v = jsc_value_new_from_json(call.context, text.c_str());
  webkit_script_message_reply_return_value(call.reply, v);
  g_object_unref(v);
  webkit_script_message_reply_unref(call.reply);
  g_object_unref(call.context);
  call.reply = nullptr;
  call.context = nullptr;
}

void answerNow(JSCValue* value, WebKitScriptMessageReply* r, const Result<Json>& result) {
  PendingCall call{webkit_script_message_reply_ref(r), JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)))};
  answerCall(call, result);
}

Result<Json> jsonOfValue(JSCValue* value) {
  if (!value || jsc_value_is_undefined(value)) return Json();
  char* text = jsc_value_to_json(value, 0);
  if (!text) return Json();
  auto parsed = parseJson(text);
  g_free(text);
  return parsed;
}

bool isFrontEndPage(Win* w) {
  const char* uri = webkit_web_view_get_uri(w->view);
  return uri && std::string_view(uri).starts_with(std::string(webhost::kFrontEndOrigin) + "/");
}

void refreshBridgeScript(Win* w) {
  webkit_user_content_manager_remove_all_scripts(w->ucm);
  std::string source = webhost::bridgeScript(w->secret, w->bindings);
  std::string pattern = std::string(webhost::kFrontEndOrigin) + "/*";
  const gchar* allow[] = {pattern.c_str(), nullptr};
  WebKitUserScript* script =
      webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(w->ucm, script);
  webkit_user_script_unref(script);
}

void applyRuntime(Win* w, const std::string& op, const Json& args);

struct ClipboardAsk {
  Host* host;
  std::uint64_t connSerial = 0;
  std::int64_t id = 0;
  PendingCall call;  // set when the page asked
};

void onClipboardText(GtkClipboard*, const gchar* text, gpointer data) {
  std::unique_ptr<ClipboardAsk> ask(static_cast<ClipboardAsk*>(data));
  Json value = text ? Json(std::string(text)) : Json("");
  if (ask->call.reply)
    answerCall(ask->call, value);
  else
    replyLater(ask->host, ask->connSerial, ask->id, value);
}

gboolean onBridgeMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* r, gpointer data) {
  auto* w = static_cast<Win*>(data);
  auto message = jsonOfValue(value);
  // Frames of other origins reach this handler too; only the front end's
  // top document knows the secret.
  if (!message || !message->is_object() || message->value("secret", "") != w->secret || !isFrontEndPage(w)) {
    answerNow(value, r, fail("acesso negado"));
    return TRUE;
  }
  std::string kind = message->value("kind", "");
  if (kind == "call") {
    if (!w->conn) {
      answerNow(value, r, fail("janela sem processo"));
      return TRUE;
    }
    std::int64_t id = w->nextAsk++;
    w->calls[id] = {webkit_script_message_reply_ref(r), JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)))};
    Json args = message->contains("args") && (*message)["args"].is_array() ? (*message)["args"] : Json::array();
    sendTo(w->conn, {{"type", "call"}, {"id", id}, {"name", message->value("name", "")}, {"args", args}});
    return TRUE;
  }
  if (kind == "emit") {
    Json payload = message->contains("data") && (*message)["data"].is_array() ? (*message)["data"] : Json::array();
    sendTo(w->conn, {{"type", "event"}, {"event", message->value("event", "")}, {"data", payload}});
    answerNow(value, r, Json());
    return TRUE;
  }
  if (kind == "runtime") {
    std::string op = message->value("op", "");
    Json args = message->contains("args") ? (*message)["args"] : Json::object();
    if (op == "clipboardGet") {
      auto* ask = new ClipboardAsk{w->host, 0, 0, {}};
      ask->call = {webkit_script_message_reply_ref(r), JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)))};
      gtk_clipboard_request_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), onClipboardText, ask);
      return TRUE;
    }
    if (op == "quit") {
      sendTo(w->conn, {{"type", "quitRequested"}});
    } else {
      applyRuntime(w, op, args);
    }
    answerNow(value, r, Json(true));
    return TRUE;
  }
  answerNow(value, r, fail("mensagem desconhecida"));
  return TRUE;
}

// ---------- windows ----------

void sendMenu(GtkMenuItem* item, gpointer data) {
  auto* w = static_cast<Win*>(data);
  int id = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(item), "quorvel-menu-id"));
  sendTo(w->conn, {{"type", "menu"}, {"item", id}});
}

GtkWidget* buildMenu(Win* w, const Json& items, bool bar, const std::string& prefix) {
  GtkWidget* menu = bar ? gtk_menu_bar_new() : gtk_menu_new();
  for (const auto& item : items) {
    GtkWidget* mi;
    if (item.value("separator", false)) {
      mi = gtk_separator_menu_item_new();
    } else {
      std::string label = item.value("label", "");
      mi = gtk_menu_item_new_with_label(label.c_str());
      w->menuItems[prefix + label] = mi;
      if (item.contains("items") && item["items"].is_array()) {
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(mi), buildMenu(w, item["items"], false, prefix + label + "/"));
      } else {
        g_object_set_data(G_OBJECT(mi), "quorvel-menu-id", GINT_TO_POINTER(item.value("id", 0)));
        g_signal_connect(mi, "activate", G_CALLBACK(sendMenu), w);
      }
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), mi);
  }
  return menu;
}

void setMenu(Win* w, const Json& menu) {
  w->menuItems.clear();
  if (w->menubar) {
    gtk_widget_destroy(w->menubar);
    w->menubar = nullptr;
  }
  if (!menu.is_array() || menu.empty()) return;
  w->menubar = buildMenu(w, menu, true, "");
  gtk_box_pack_start(GTK_BOX(w->box), w->menubar, FALSE, FALSE, 0);
  gtk_box_reorder_child(GTK_BOX(w->box), w->menubar, 0);
  gtk_widget_show_all(w->menubar);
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

void applyRuntime(Win* w, const std::string& op, const Json& args) {
  GtkWindow* win = GTK_WINDOW(w->window);
  if (op == "setTitle") {
    w->title = args.value("title", "");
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
    gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), args.value("text", "").c_str(), -1);
  }
}

gboolean onCloseTimeout(gpointer data) {
  auto* w = static_cast<Win*>(data);
  w->closeTimer = 0;
  logLine("the window process did not answer the close request; closing anyway");
  destroyWindow(w);
  return G_SOURCE_REMOVE;
}

gboolean onDeleteEvent(GtkWidget*, GdkEvent*, gpointer data) {
  auto* w = static_cast<Win*>(data);
  if (!w->conn) return FALSE;
  if (w->closeAsk == 0) {
    w->closeAsk = w->nextAsk++;
    sendTo(w->conn, {{"type", "closeRequested"}, {"id", w->closeAsk}});
    // A window process that hangs must not keep its window for ever.
    w->closeTimer = g_timeout_add(15000, onCloseTimeout, w);
  }
  return TRUE;
}

void finishDialogsOf(Host* h, std::uint64_t winSerial);

gboolean freeWin(gpointer data) {
  delete static_cast<Win*>(data);
  return G_SOURCE_REMOVE;
}

void onWindowDestroyed(GtkWidget*, gpointer data) {
  auto* w = static_cast<Win*>(data);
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
}

void destroyWindow(Win* w) {
  if (!w->gone && w->window) gtk_widget_destroy(w->window);
}

gboolean onWindowState(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  static_cast<Win*>(data)->state = event->new_window_state;
  return FALSE;
}

void onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* w = static_cast<Win*>(data);
  if (event == WEBKIT_LOAD_FINISHED) sendTo(w->conn, {{"type", "domReady"}});
}

void onViewClose(WebKitWebView*, gpointer data) { destroyWindow(static_cast<Win*>(data)); }

gboolean onWebProcessTerminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer) {
  logLine(fmt::format("web process ended ({}); reloading", static_cast<int>(reason)));
  webkit_web_view_reload(view);
  return FALSE;
}

WebKitWebView* newView(Host* h, WebKitUserContentManager* ucm) {
  return WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", h->context, "user-content-manager", ucm,
                                      "is-controlled-by-automation", h->automation ? TRUE : FALSE, nullptr));
}

Result<Json> openWindow(Conn* c, const Json& args) {
  if (c->window) return fail("a janela deste processo já foi aberta");
  Host* h = c->host;
  const Json o = args.value("options", Json::object());
  auto* w = new Win;
  w->host = h;
  w->serial = h->nextSerial++;
  w->conn = c;
  w->secret = webhost::newBridgeSecret();
  for (const auto& name : args.value("bindings", Json::array()))
    if (name.is_string()) w->bindings.push_back(name.get<std::string>());
  w->title = o.value("title", std::string(settings::kProductName));

  w->ucm = webkit_user_content_manager_new();
  g_signal_connect(w->ucm, (std::string("script-message-with-reply-received::") + webhost::kBridgeHandler).c_str(),
                   G_CALLBACK(onBridgeMessage), w);
  webkit_user_content_manager_register_script_message_handler_with_reply(w->ucm, webhost::kBridgeHandler, nullptr);
  refreshBridgeScript(w);

  w->view = newView(h, w->ucm);
  WebKitSettings* s = webkit_web_view_get_settings(w->view);
  webkit_settings_set_javascript_can_access_clipboard(s, FALSE);
  if (h->automation) webkit_settings_set_enable_developer_extras(s, TRUE);

  const Json bg = o.value("background", Json::array({255, 255, 255, 1.0}));
  GdkRGBA rgba{bg.size() > 0 ? bg[0].get<double>() / 255.0 : 1.0, bg.size() > 1 ? bg[1].get<double>() / 255.0 : 1.0,
               bg.size() > 2 ? bg[2].get<double>() / 255.0 : 1.0, bg.size() > 3 ? bg[3].get<double>() : 1.0};
  webkit_web_view_set_background_color(w->view, &rgba);

  w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(w->window), w->title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(w->window), std::max(1, o.value("width", 1140)),
                              std::max(1, o.value("height", 660)));
  int minW = o.value("minWidth", 0), minH = o.value("minHeight", 0);
  if (minW > 0 || minH > 0) {
    GdkGeometry g{};
    g.min_width = std::max(1, minW);
    g.min_height = std::max(1, minH);
    gtk_window_set_geometry_hints(GTK_WINDOW(w->window), nullptr, &g, GDK_HINT_MIN_SIZE);
  }
  w->box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_container_add(GTK_CONTAINER(w->window), w->box);
  gtk_box_pack_end(GTK_BOX(w->box), GTK_WIDGET(w->view), TRUE, TRUE, 0);
  setMenu(w, o.value("menu", Json::array()));

  g_signal_connect(w->window, "delete-event", G_CALLBACK(onDeleteEvent), w);
  g_signal_connect(w->window, "destroy", G_CALLBACK(onWindowDestroyed), w);
  g_signal_connect(w->window, "window-state-event", G_CALLBACK(onWindowState), w);
  g_signal_connect(w->view, "load-changed", G_CALLBACK(onLoadChanged), w);
  g_signal_connect(w->view, "close", G_CALLBACK(onViewClose), w);
  g_signal_connect(w->view, "web-process-terminated", G_CALLBACK(onWebProcessTerminated), w);

  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme",
               o.value("lightTheme", true) ? FALSE : TRUE, nullptr);

  gtk_widget_show_all(w->box);
  gtk_widget_grab_focus(GTK_WIDGET(w->view));
  if (!o.value("startHidden", false)) gtk_widget_show(w->window);

  c->window = w;
  h->windows[w->serial] = w;
  h->lastWindow = w->serial;
  if (h->lingerTimer) {
    g_source_remove(h->lingerTimer);
    h->lingerTimer = 0;
  }
  webkit_web_view_load_uri(w->view, o.value("url", std::string("quorvel://app/index.html")).c_str());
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
}

void runScriptIn(WebKitWebView* view, Conn* c, std::int64_t id, const std::string& js) {
  // The body is wrapped in a function; a last line comment must not swallow its end.
  std::string body = js + "\n";
  webkit_web_view_call_async_javascript_function(view, body.c_str(), static_cast<gssize>(body.size()), nullptr, nullptr,
                                                 nullptr, nullptr, onScriptDone,
                                                 new ScriptAsk{c->host, c->serial, id});
}

cairo_status_t appendPng(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

void onSnapshotDone(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<ScriptAsk> ask(static_cast<ScriptAsk*>(data));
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
}

// ---------- dialogs ----------

void finishDialog(Host* h, Dialog* d, const std::string& answer) {
  h->dialogs.erase(d->id);
  replyLater(h, d->connSerial, d->requestId, Json(answer));
  if (d->chooser) {
    gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(d->chooser));
    g_object_unref(d->chooser);
  }
  if (d->box) {
    GtkWidget* box = d->box;
    d->box = nullptr;
    g_signal_handlers_disconnect_matched(box, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, d);
    gtk_widget_destroy(box);
  }
  delete d;
}

void finishDialogsOf(Host* h, std::uint64_t winSerial) {
  std::vector<Dialog*> mine;
  for (auto& [_, d] : h->dialogs)
    if (d->winSerial == winSerial) mine.push_back(d);
  for (auto* d : mine) finishDialog(h, d, "");
}

struct DialogRef {
  Host* host;
  std::int64_t id;
};

Dialog* dialogOf(gpointer data) {
  auto* ref = static_cast<DialogRef*>(data);
  auto it = ref->host->dialogs.find(ref->id);
  return it == ref->host->dialogs.end() ? nullptr : it->second;
}

void onChooserResponse(GtkNativeDialog* native, gint response, gpointer data) {
  auto* ref = static_cast<DialogRef*>(data);
  Dialog* d = dialogOf(data);
  if (!d) return;
  std::string path;
  if (response == GTK_RESPONSE_ACCEPT) {
    gchar* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(native));
    if (file) path = file;
    g_free(file);
  }
  finishDialog(ref->host, d, path);
}

void onMessageBoxResponse(GtkDialog*, gint response, gpointer data) {
  auto* ref = static_cast<DialogRef*>(data);
  Dialog* d = dialogOf(data);
  if (!d) return;
  std::string label = response >= 0 && static_cast<std::size_t>(response) < d->buttons.size()
                          ? d->buttons[static_cast<std::size_t>(response)]
                          : "";
  finishDialog(ref->host, d, label);
}

void freeDialogRef(gpointer data, GClosure*) { delete static_cast<DialogRef*>(data); }

std::vector<std::string> splitPatterns(const std::string& text) {
  std::vector<std::string> out;
  std::string cur;
  for (char ch : text + ";") {
    if (ch == ';' || ch == ',') {
      auto b = cur.find_first_not_of(' '), e = cur.find_last_not_of(' ');
      if (b != std::string::npos) out.push_back(cur.substr(b, e - b + 1));
      cur.clear();
    } else {
      cur += ch;
    }
  }
  return out;
}

void openFileDialog(Conn* c, std::int64_t id, const std::string& op, const Json& args) {
  Host* h = c->host;
  GtkFileChooserAction action = op == "saveFile"     ? GTK_FILE_CHOOSER_ACTION_SAVE
                                : op == "pickFolder" ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                     : GTK_FILE_CHOOSER_ACTION_OPEN;
  std::string title = args.value("title", "");
  if (title.empty()) title = op == "saveFile" ? "Salvar arquivo" : op == "pickFolder" ? "Escolher pasta" : "Abrir arquivo";
  GtkWindow* parent = c->window ? GTK_WINDOW(c->window->window) : nullptr;
  GtkFileChooserNative* native = gtk_file_chooser_native_new(
      title.c_str(), parent, action, op == "saveFile" ? "_Salvar" : op == "pickFolder" ? "_Selecionar" : "_Abrir",
      "_Cancelar");
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
  for (const auto& f : args.value("filters", Json::array())) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.value("name", "").c_str());
    for (const auto& p : splitPatterns(f.value("pattern", ""))) gtk_file_filter_add_pattern(filter, p.c_str());
    gtk_file_chooser_add_filter(chooser, filter);
  }
  std::string dir = args.value("directory", "");
  if (!dir.empty()) gtk_file_chooser_set_current_folder(chooser, dir.c_str());
  std::string name = args.value("filename", "");
  if (!name.empty() && action == GTK_FILE_CHOOSER_ACTION_SAVE) gtk_file_chooser_set_current_name(chooser, name.c_str());
  if (action == GTK_FILE_CHOOSER_ACTION_SAVE) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);

  auto* d = new Dialog{h->nextDialog++, c->serial, id, c->window ? c->window->serial : 0, op, title, native, nullptr, {}};
  h->dialogs[d->id] = d;
  g_signal_connect_data(native, "response", G_CALLBACK(onChooserResponse), new DialogRef{h, d->id}, freeDialogRef,
                        GConnectFlags(0));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
}

void openMessageBox(Conn* c, std::int64_t id, const Json& args) {
  Host* h = c->host;
  std::string kind = args.value("kind", "info");
  GtkMessageType type = kind == "warning"    ? GTK_MESSAGE_WARNING
                        : kind == "error"    ? GTK_MESSAGE_ERROR
                        : kind == "question" ? GTK_MESSAGE_QUESTION
                                             : GTK_MESSAGE_INFO;
  std::vector<std::string> buttons;
  for (const auto& b : args.value("buttons", Json::array()))
    if (b.is_string()) buttons.push_back(b.get<std::string>());
  if (buttons.empty()) buttons = kind == "question" ? std::vector<std::string>{"Sim", "Não"} : std::vector<std::string>{"OK"};
  GtkWindow* parent = c->window ? GTK_WINDOW(c->window->window) : nullptr;
  GtkWidget* box = gtk_message_dialog_new(parent, GtkDialogFlags(parent ? GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT : 0),
                                          type, GTK_BUTTONS_NONE, "%s", args.value("message", "").c_str());
  std::string title = args.value("title", std::string(settings::kProductName));
  gtk_window_set_title(GTK_WINDOW(box), title.c_str());
  for (std::size_t i = 0; i < buttons.size(); ++i) gtk_dialog_add_button(GTK_DIALOG(box), buttons[i].c_str(), int(i));
  if (args.value("alwaysOnTop", false) || !parent) gtk_window_set_keep_above(GTK_WINDOW(box), TRUE);
  auto* d = new Dialog{h->nextDialog++, c->serial, id, c->window ? c->window->serial : 0, "messageBox", title, nullptr, box,
                       buttons};
  h->dialogs[d->id] = d;
  g_signal_connect_data(box, "response", G_CALLBACK(onMessageBoxResponse), new DialogRef{h, d->id}, freeDialogRef,
                        GConnectFlags(0));
  gtk_widget_show_all(box);
  gtk_window_present(GTK_WINDOW(box));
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
void setIconSizes(GtkWindow* window, GdkPixbuf* image) {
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
  gtk_window_set_icon_list(window, icons);
  g_list_free_full(icons, g_object_unref);
}

Status setIcon(Win* w, const std::string& b64) {
  gsize len = 0;
  guchar* bytes = g_base64_decode(b64.c_str(), &len);
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  GError* error = nullptr;
  bool okWrite = gdk_pixbuf_loader_write(loader, bytes, len, &error) && gdk_pixbuf_loader_close(loader, &error);
  g_free(bytes);
  Status result = ok();
  if (!okWrite) {
    result = fail(std::string("não foi possível carregar o ícone: ") + (error ? error->message : "formato desconhecido"));
    if (error) g_error_free(error);
    gdk_pixbuf_loader_close(loader, nullptr);
  } else if (GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader)) {
    setIconSizes(GTK_WINDOW(w->window), pixbuf);
  } else {
    result = fail("não foi possível carregar o ícone");
  }
  g_object_unref(loader);
  return result;
}

// ---------- hidden views ----------

gboolean onHiddenMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* r, gpointer data) {
  auto* hv = static_cast<HiddenView*>(data);
  char* text = jsc_value_to_string(value);
  if (Conn* c = connBySerial(hv->host, hv->connSerial))
    sendTo(c, {{"type", "hiddenMessage"}, {"view", hv->id}, {"text", text ? text : ""}});
  g_free(text);
  JSCValue* none = jsc_value_new_null(jsc_value_get_context(value));
  webkit_script_message_reply_return_value(r, none);
  g_object_unref(none);
  return TRUE;
}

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

Result<Json> createHidden(Conn* c, const Json& args) {
  Host* h = c->host;
  std::string profile = args.value("profileDir", "");
  if (profile.empty()) return fail("pasta de perfil obrigatória para a visão oculta");
  if (auto s = makeDirs(profile); !s) return fail(s.error().wrap("falha ao preparar perfil"));
  auto* hv = new HiddenView{h, h->nextHidden++, c->serial, nullptr, nullptr};
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  g_signal_connect(ucm, (std::string("script-message-with-reply-received::") + webhost::kHiddenHandler).c_str(),
                   G_CALLBACK(onHiddenMessage), hv);
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, webhost::kHiddenHandler, nullptr);
  std::string source = webhost::hiddenViewShim() + "\n" + args.value("script", "");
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
  gtk_window_set_default_size(GTK_WINDOW(hv->offscreen), std::max(64, args.value("width", 1280)),
                              std::max(64, args.value("height", 800)));
  gtk_container_add(GTK_CONTAINER(hv->offscreen), GTK_WIDGET(hv->view));
  gtk_widget_show_all(hv->offscreen);
  h->hidden[hv->id] = hv;
  return Json{{"view", hv->id}};
}

void destroyHidden(HiddenView* hv) {
  hv->host->hidden.erase(hv->id);
  g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(hv->view), hv);
  gtk_widget_destroy(hv->offscreen);
  delete hv;
}

HiddenView* hiddenOf(Conn* c, const Json& args) {
  auto it = c->host->hidden.find(args.value("view", std::int64_t{0}));
  if (it == c->host->hidden.end() || it->second->connSerial != c->serial) return nullptr;
  return it->second;
}

// ---------- requests ----------

Json windowJson(Win* w) {
  int width = 0, height = 0, x = 0, y = 0;
  gtk_window_get_size(GTK_WINDOW(w->window), &width, &height);
  gtk_window_get_position(GTK_WINDOW(w->window), &x, &y);
  return {{"pid", w->conn ? w->conn->pid : 0},
          {"title", w->title},
          {"visible", gtk_widget_get_visible(w->window) != FALSE},
          {"width", width},
          {"height", height},
          {"x", x},
          {"y", y},
          {"maximised", (w->state & GDK_WINDOW_STATE_MAXIMIZED) != 0},
          {"minimised", (w->state & GDK_WINDOW_STATE_ICONIFIED) != 0},
          {"url", webkit_web_view_get_uri(w->view) ? webkit_web_view_get_uri(w->view) : ""}};
}

Win* windowOfPid(Host* h, long pid) {
  for (auto& [_, w] : h->windows)
    if (!w->gone && w->conn && w->conn->pid == pid) return w;
  return nullptr;
}

Result<Json> testRequest(Conn* c, const std::string& op, const Json& args, std::int64_t id, bool& async) {
  Host* h = c->host;
  if (op == "testWindows") {
    Json out = Json::array();
    for (auto& [_, w] : h->windows)
      if (!w->gone) out.push_back(windowJson(w));
    return out;
  }
  if (op == "testHost") return Json{{"pid", ::getpid()}, {"automation", h->automation}};
  if (op == "testDialogs") {
    Json out = Json::array();
    for (auto& [_, d] : h->dialogs) {
      Win* w = winBySerial(h, d->winSerial);
      Json j{{"id", d->id}, {"kind", d->kind}, {"title", d->title}, {"buttons", d->buttons}};
      j["pid"] = w && w->conn ? w->conn->pid : 0;
      if (d->box) {
        GtkMessageDialog* box = GTK_MESSAGE_DIALOG(d->box);
        gchar* text = nullptr;
        g_object_get(box, "text", &text, nullptr);
        j["message"] = text ? text : "";
        g_free(text);
      }
      if (d->chooser) {
        Json filters = Json::array();
        GSList* list = gtk_file_chooser_list_filters(GTK_FILE_CHOOSER(d->chooser));
        for (GSList* l = list; l; l = l->next) filters.push_back(gtk_file_filter_get_name(GTK_FILE_FILTER(l->data)));
        g_slist_free(list);
        j["filters"] = filters;
      }
      out.push_back(j);
    }
    return out;
  }
  if (op == "testAnswerDialog") {
    auto it = h->dialogs.find(args.value("id", std::int64_t{0}));
    if (it == h->dialogs.end()) return fail("diálogo não encontrado");
    Dialog* d = it->second;
    if (d->box) {
      std::string button = args.value("button", "");
      for (std::size_t i = 0; i < d->buttons.size(); ++i)
        if (d->buttons[i] == button) {
          gtk_dialog_response(GTK_DIALOG(d->box), int(i));
          return Json(true);
        }
      gtk_dialog_response(GTK_DIALOG(d->box), GTK_RESPONSE_DELETE_EVENT);
      return Json(true);
    }
    finishDialog(h, d, args.value("path", ""));
    return Json(true);
  }
  if (op == "testCloseWindow") {
    Win* w = windowOfPid(h, args.value("pid", 0L));
    if (!w) return fail("janela não encontrada");
    gtk_window_close(GTK_WINDOW(w->window));
    return Json(true);
  }
  if (op == "testActivateMenu") {
    Win* w = windowOfPid(h, args.value("pid", 0L));
    if (!w) return fail("janela não encontrada");
    auto it = w->menuItems.find(args.value("path", ""));
    if (it == w->menuItems.end()) return fail("item de menu não encontrado");
    gtk_menu_item_activate(GTK_MENU_ITEM(it->second));
    return Json(true);
  }
  if (op == "testRunScript") {
    Win* w = windowOfPid(h, args.value("pid", 0L));
    if (!w) return fail("janela não encontrada");
    async = true;
    runScriptIn(w->view, c, id, args.value("js", ""));
    return Json();
  }
  return fail("operação desconhecida: " + op);
}

void handleRequest(Conn* c, const Json& m) {
  Host* h = c->host;
  std::int64_t id = m.value("id", std::int64_t{0});
  std::string op = m.value("op", "");
  Json args = m.contains("args") && m["args"].is_object() ? m["args"] : Json::object();
  Win* w = c->window;

  if (op.starts_with("test")) {
    if (!c->test) return reply(c, id, fail("canal de teste desligado"));
    bool async = false;
    auto r = testRequest(c, op, args, id, async);
    if (!async) reply(c, id, r);
    return;
  }
  if (op == "open") return reply(c, id, openWindow(c, args));
  if (op == "messageBox") return openMessageBox(c, id, args);
  if (op == "clipboardSet") {
    gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), args.value("text", "").c_str(), -1);
    return reply(c, id, Json(true));
  }
  if (op == "clipboardGet") {
    gtk_clipboard_request_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), onClipboardText,
                               new ClipboardAsk{h, c->serial, id, {}});
    return;
  }
  if (op == "screens") return reply(c, id, screensJson(w));
  if (op == "openFile" || op == "saveFile" || op == "pickFolder") return openFileDialog(c, id, op, args);
  if (op == "hiddenCreate") return reply(c, id, createHidden(c, args));
  if (op.starts_with("hidden")) {
    HiddenView* hv = hiddenOf(c, args);
    if (!hv) return reply(c, id, fail("visão oculta não encontrada"));
    if (op == "hiddenNavigate") {
      webkit_web_view_load_uri(hv->view, args.value("url", "about:blank").c_str());
      return reply(c, id, Json(true));
    }
    if (op == "hiddenRunScript") return runScriptIn(hv->view, c, id, args.value("js", ""));
    if (op == "hiddenClose") {
      destroyHidden(hv);
      return reply(c, id, Json(true));
    }
    return reply(c, id, fail("operação desconhecida: " + op));
  }

  if (!w) return reply(c, id, fail("a janela deste processo não está aberta"));
  GtkWindow* win = GTK_WINDOW(w->window);
  if (op == "bind") {
    w->bindings.clear();
    for (const auto& name : args.value("names", Json::array()))
      if (name.is_string()) w->bindings.push_back(name.get<std::string>());
    refreshBridgeScript(w);
    return reply(c, id, Json(true));
  }
  if (op == "setSize") {
    gtk_window_resize(win, std::max(1, args.value("width", 1)), std::max(1, args.value("height", 1)));
    return reply(c, id, Json(true));
  }
  if (op == "getSize") {
    int width = 0, height = 0;
    gtk_window_get_size(win, &width, &height);
    return reply(c, id, Json{{"width", width}, {"height", height}});
  }
  if (op == "isMaximised") return reply(c, id, Json((w->state & GDK_WINDOW_STATE_MAXIMIZED) != 0));
  if (op == "isMinimised") return reply(c, id, Json((w->state & GDK_WINDOW_STATE_ICONIFIED) != 0));
  if (op == "setPosition") {
    gtk_window_move(win, args.value("x", 0), args.value("y", 0));
    return reply(c, id, Json(true));
  }
  if (op == "center") {
    centerWindow(w);
    return reply(c, id, Json(true));
  }
  if (op == "setMenu") {
    setMenu(w, args.value("menu", Json::array()));
    return reply(c, id, Json(true));
  }
  if (op == "setIcon") {
    auto s = setIcon(w, args.value("data", ""));
    return reply(c, id, s ? Result<Json>(Json(true)) : Result<Json>(std::unexpected(s.error())));
  }
  if (op == "runScript") return runScriptIn(w->view, c, id, args.value("js", ""));
  if (op == "snapshot") {
    webkit_web_view_get_snapshot(w->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
                                 onSnapshotDone, new ScriptAsk{h, c->serial, id});
    return;
  }
  if (op == "destroy") {
    reply(c, id, Json(true));
    destroyWindow(w);
    return;
  }
  static const std::set<std::string> runtimeOps = {"setTitle", "minimise", "unminimise", "maximise", "unmaximise",
                                                   "toggleMaximise", "show", "hide"};
  if (runtimeOps.contains(op)) {
    applyRuntime(w, op, args);
    return reply(c, id, Json(true));
  }
  reply(c, id, fail("operação desconhecida: " + op));
}

void handleResult(Conn* c, const Json& m) {
  Win* w = c->window;
  if (!w) return;
  std::int64_t id = m.value("id", std::int64_t{0});
  if (id != 0 && id == w->closeAsk) {
    w->closeAsk = 0;
    if (w->closeTimer) g_source_remove(w->closeTimer);
    w->closeTimer = 0;
    bool keep = m.value("ok", false) && m.contains("value") && m["value"].is_boolean() && m["value"].get<bool>();
    if (!keep) destroyWindow(w);
    return;
  }
  auto it = w->calls.find(id);
  if (it == w->calls.end()) return;
  PendingCall call = it->second;
  w->calls.erase(it);
  if (m.value("ok", false))
    answerCall(call, m.contains("value") ? m["value"] : Json());
  else
    answerCall(call, fail(m.value("error", std::string("falha"))));
}

void handleMessage(Conn* c, const Json& m) {
  std::string type = m.value("type", "");
  if (!c->greeted) {
    if (auto s = webhost::checkHello(m); !s) {
      logLine("refused a client: " + s.error().text());
      sendTo(c, {{"type", "refused"}, {"error", s.error().text()}});
      closeConn(c);
      return;
    }
    c->greeted = true;
    c->pid = m.value("pid", 0L);
    c->test = c->host->testChannel;
    sendTo(c, {{"type", "welcome"}, {"v", webhost::kProtocolVersion}, {"version", settings::kProductVersion}});
    return;
  }
  if (type == "request") return handleRequest(c, m);
  if (type == "result") return handleResult(c, m);
  if (type == "emit") {
    if (Win* w = c->window; w && isFrontEndPage(w))
      webkit_web_view_evaluate_javascript(w->view, webhost::deliverEventScript(m.value("event", ""),
                                                                               m.value("data", Json::array()))
                                                       .c_str(),
                                          -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    return;
  }
  logLine("unknown message type " + type);
}

gboolean freeConn(gpointer data) {
  delete static_cast<Conn*>(data);
  return G_SOURCE_REMOVE;
}

void closeConn(Conn* c) {
  if (c->dead) return;
  c->dead = true;
  Host* h = c->host;
  if (c->inWatch) g_source_remove(c->inWatch);
  if (c->outWatch) g_source_remove(c->outWatch);
  c->inWatch = c->outWatch = 0;
  if (Win* w = c->window) {
    w->conn = nullptr;
    c->window = nullptr;
    destroyWindow(w);
  }
  std::vector<HiddenView*> views;
  for (auto& [_, hv] : h->hidden)
    if (hv->connSerial == c->serial) views.push_back(hv);
  for (auto* hv : views) destroyHidden(hv);
  std::vector<Dialog*> dialogs;
  for (auto& [_, d] : h->dialogs)
    if (d->connSerial == c->serial) dialogs.push_back(d);
  for (auto* d : dialogs) finishDialog(h, d, "");
  ::close(c->fd);
  h->conns.erase(c->serial);
  armLinger(h);
  g_idle_add(freeConn, c);
}

gboolean onReadable(gint fd, GIOCondition, gpointer data) {
  auto* c = static_cast<Conn*>(data);
  char buf[65536];
  ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
  if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return G_SOURCE_CONTINUE;
  if (n <= 0) {
    c->inWatch = 0;
    closeConn(c);
    return G_SOURCE_REMOVE;
  }
  c->reader.feed(std::string_view(buf, static_cast<std::size_t>(n)));
  while (!c->dead) {
    auto m = c->reader.next();
    if (!m) {
      // A malformed message ends this connection only.
      logLine(fmt::format("closing the connection of pid {}: {}", c->pid, m.error().text()));
      c->inWatch = 0;
      closeConn(c);
      return G_SOURCE_REMOVE;
    }
    if (!*m) break;
    handleMessage(c, **m);
  }
  return c->dead ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
}

gboolean onAccept(gint fd, GIOCondition, gpointer data) {
  auto* h = static_cast<Host*>(data);
  int cfd = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (cfd < 0) return G_SOURCE_CONTINUE;
  ucred cred{};
  socklen_t len = sizeof cred;
  // The folder already keeps others out; a peer of another user is refused anyway.
  if (::getsockopt(cfd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) {
    ::close(cfd);
    return G_SOURCE_CONTINUE;
  }
  auto* c = new Conn;
  c->host = h;
  c->serial = h->nextSerial++;
  c->fd = cfd;
  c->inWatch = g_unix_fd_add(cfd, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR), onReadable, c);
  h->conns[c->serial] = c;
  if (h->lingerTimer) {
    g_source_remove(h->lingerTimer);
    h->lingerTimer = 0;
  }
  return G_SOURCE_CONTINUE;
}

gboolean onLinger(gpointer data) {
  auto* h = static_cast<Host*>(data);
  h->lingerTimer = 0;
  if (h->conns.empty() && h->windows.empty()) gtk_main_quit();
  return G_SOURCE_REMOVE;
}

void armLinger(Host* h) {
  if (!h->conns.empty() || !h->windows.empty() || h->lingerTimer) return;
  h->lingerTimer = g_timeout_add(static_cast<guint>(h->lingerMs), onLinger, h);
}

gboolean onTerm(gpointer) {
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

// ---------- automation (tests only) ----------

WebKitWebView* onAutomationCreateView(WebKitAutomationSession*, gpointer data) {
  auto* h = static_cast<Host*>(data);
  // A new session starts on an existing window: the program opens them itself.
  if (Win* w = winBySerial(h, h->lastWindow)) return w->view;
  for (auto& [_, w] : h->windows)
    if (!w->gone) return w->view;
  return nullptr;
}

void onAutomationStarted(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  auto* h = static_cast<Host*>(data);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, h->automationName.c_str());
  webkit_application_info_set_version(info, 1, 0, 135);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(onAutomationCreateView), h);
}

Status listenOn(Host* h) {
  ::unlink(h->paths.socket.c_str());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail(std::string("socket: ") + std::strerror(errno));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", h->paths.socket.c_str());
  mode_t old = ::umask(0177);
  int bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::umask(old);
  if (bound != 0 || ::listen(fd, 64) != 0) {
    int e = errno;
    ::close(fd);
    return fail(std::string("listen: ") + std::strerror(e));
  }
  h->listenFd = fd;
  g_unix_fd_add(fd, G_IO_IN, onAccept, h);
  return ok();
}

}  // namespace

bool isWebHostInvocation(int argc, char** argv) { return argc >= 2 && std::string_view(argv[1]) == kWebHostOption; }

int runWebHost(int argc, char** argv) {
  if (argc >= 3 && argv[2][0] != '\0') setDataRootOverride(argv[2]);
  auto paths = webhost::hostPaths();
  if (!paths) {
    logLine(paths.error().text());
    return 1;
  }
  int lockFd = ::open(paths->lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lockFd < 0 || ::flock(lockFd, LOCK_EX | LOCK_NB) != 0) return 0;  // another host serves this root

  Host host;
  host.paths = *paths;
  host.automation = envFlag("QUORVEL_WEB_AUTOMATION");
  host.testChannel = envFlag("QUORVEL_WEB_HOST_TEST_CHANNEL");
  if (const char* name = std::getenv("QUORVEL_WEB_AUTOMATION_NAME"); name && *name)
    host.automationName = name;
  else
    host.automationName = std::string(settings::kExecutableName);
  if (const char* linger = std::getenv("QUORVEL_WEB_HOST_LINGER_MS"); linger && *linger)
    host.lingerMs = std::max(0, std::atoi(linger));
  // The inspector server lets any local user drive the pages: tests only.
  if (!host.automation) ::unsetenv("WEBKIT_INSPECTOR_SERVER");
  ::signal(SIGPIPE, SIG_IGN);

  if (!gtk_init_check(nullptr, nullptr)) {
    logLine("cannot open the display");
    return 1;
  }
  std::string data = productWebStorageDir().string();
  std::string cache = (productSysDir() / "webview" / "cache").string();
  WebKitWebsiteDataManager* dm =
      webkit_website_data_manager_new("base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  host.context = webkit_web_context_new_with_website_data_manager(dm);
  std::string cookies = data + "/cookies.sqlite";
  webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(dm), cookies.c_str(),
                                               WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  g_object_unref(dm);
  registerFrontEndScheme(host.context);
  if (host.automation) {
    webkit_web_context_set_automation_allowed(host.context, TRUE);
    g_signal_connect(host.context, "automation-started", G_CALLBACK(onAutomationStarted), &host);
  }

  if (auto s = listenOn(&host); !s) {
    logLine(s.error().text());
    return 1;
  }
  g_unix_signal_add(SIGTERM, onTerm, nullptr);
  g_unix_signal_add(SIGINT, onTerm, nullptr);
  host.lingerTimer = g_timeout_add(static_cast<guint>(std::max(host.lingerMs, 5000)), onLinger, &host);
  gtk_main();

  ::unlink(host.paths.socket.c_str());
  ::close(host.listenFd);
  return 0;
}

}  // namespace quorvel
