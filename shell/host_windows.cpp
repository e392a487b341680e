// The web host's windows: one GTK window with a web view per window process,
// its life from open to close, the window calls and screens.
#include <glib.h>

#include <algorithm>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "base/build_settings.h"
#include "shell/host_windows.h"
#include "shell/page_bridge.h"

namespace quorvel::webhost {
namespace {

using S = Shape;

// Centres the window in the work area of its monitor. A window that is not realised yet has no
// GdkWindow, so the primary monitor is taken, then the first one; with no monitor at all the
// window stays where it is.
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
  // A 1200x800 window in a 1920x1040 work area at (0, 40) goes to x = 0 + 360 and y = 40 + 120 =
  // 160. If the window is larger than the area the difference is negative and counts as 0, which
  // keeps its top left corner inside.
  gtk_window_move(GTK_WINDOW(w->window), area.x + std::max(0, (area.width - width) / 2),
                  area.y + std::max(0, (area.height - height) / 2));
}

// A bar above the page, saying once why the window came back.
void showNotice(Win* w, const std::string& text) {
  // Kept beside the widget so that the test channel can report the text; closing the bar clears
  // both.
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
                       // The fields are cleared before the bar is destroyed, so w->notice never
                       // points to a dead widget.
                       win->noticeText.clear();
                       win->notice = nullptr;
                       gtk_widget_destroy(GTK_WIDGET(b));
                     });
                   }),
                   w);
  gtk_box_pack_start(GTK_BOX(w->box), bar, FALSE, FALSE, 0);
  // The menu bar, if any, holds place 0 and the notice comes right below it. openWindow therefore
  // builds the menu first; a menu set later moves itself to place 0 and pushes the notice down.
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
  // The current value is a gboolean, so it is turned into a bool before the comparison.
  if ((now != FALSE) != dark) g_object_set(settings, "gtk-application-prefer-dark-theme", dark ? TRUE : FALSE, nullptr);
}

// ---------- lifecycle ----------

gboolean onCloseTimeout(gpointer data) {
  auto* w = static_cast<Win*>(data);
  return boundary("close time-out", G_SOURCE_REMOVE, [&]() -> gboolean {
    // Zeroed before the window is destroyed, because onWindowDestroyed would otherwise remove the
    // very source that is running now. Returning G_SOURCE_REMOVE ends it.
    w->closeTimer = 0;
    logLine("the window process did not answer the close request; closing anyway");
    destroyWindow(w);
    return G_SOURCE_REMOVE;
  });
}

// Closing is a question to the window process. Returning TRUE keeps GTK from destroying the
// window, which then stays until answerCloseRequest or the time-out decides.
gboolean onDeleteEvent(GtkWidget*, GdkEvent*, gpointer data) {
  auto* w = static_cast<Win*>(data);
  return boundary("window close", TRUE, [&]() -> gboolean {
    // With no process to ask, FALSE lets GTK destroy the window at once.
    if (!w->conn) return FALSE;
    // A nonzero closeAsk means that a question is still open. Further clicks on the close button
    // send nothing and do not restart the timer; answerCloseRequest sets it back to 0, and the
    // next click asks again under a new id.
    if (w->closeAsk == 0) {
      w->closeAsk = w->nextAsk++;
      sendTo(w->conn, {{"type", "closeRequested"}, {"id", w->closeAsk}});
      // A window process that hangs must not keep its window for ever.
      w->closeTimer = g_timeout_add(15000, onCloseTimeout, w);
    }
    return TRUE;
  });
}

// Runs from the main loop when idle, after the handlers that were closing these windows have
// returned, and only then frees the Win objects.
gboolean freeClosedWindows(gpointer data) {
  static_cast<Host*>(data)->closedWindows.clear();
  return G_SOURCE_REMOVE;
}

// The one teardown path, whether the close came from GTK, the page, the window process or the
// time-out. It runs inside gtk_widget_destroy, so the callers of destroyWindow may still be using
// w when it returns.
void onWindowDestroyed(GtkWidget*, gpointer data) {
  auto* w = static_cast<Win*>(data);
  boundary("window destroyed", [&] {
    if (w->gone) return;
    // Set before anything else, since GTK may emit "destroy" more than once and the steps below
    // could lead back here. destroyWindow checks it too.
    w->gone = true;
    if (w->closeTimer) g_source_remove(w->closeTimer);
    w->closeTimer = 0;
    // Calls still held by the window get a failure now; dropping the map alone would leave their
    // callers without an answer.
    for (auto& [_, call] : w->calls) answerCall(call, fail("a janela foi fechada"));
    w->calls.clear();
    // The content manager is a separate object with handlers that carry w. They are disconnected
    // before the window's reference is given up, so that a manager still held elsewhere cannot
    // call into a freed Win.
    g_signal_handlers_disconnect_by_data(w->ucm, w);
    g_object_unref(w->ucm);
    finishDialogsOf(w->host, w->serial);
    if (w->conn) {
      // The process is told first, then the link is cut. With conn->window null again, the same
      // connection may open another window.
      sendTo(w->conn, {{"type", "closed"}});
      w->conn->window = nullptr;
    }
    Host* h = w->host;
    if (auto it = h->windows.find(w->serial); it != h->windows.end()) {
      // Moved to closedWindows instead of being freed, because w is still in use further up the
      // stack. The object keeps its address; only its owner changes.
      h->closedWindows.push_back(std::move(it->second));
      h->windows.erase(it);
      // Only the first window put in the list schedules the idle call. Others closed before it
      // runs are freed by the same call.
      if (h->closedWindows.size() == 1) g_idle_add(freeClosedWindows, h);
    }
    // Comes after the window has left h->windows, so the host's map is already up to date here;
    // openWindow calls stopLinger as the counterpart.
    armLinger(h);
  });
}

gboolean onWindowState(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  // The event carries the full set of state flags, so it replaces the old value. The isMaximised,
  // isMinimised and getPlacement calls and the maximise toggle read this field instead of asking
  // GTK.
  static_cast<Win*>(data)->state = event->new_window_state;
  return FALSE;
}

void onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* w = static_cast<Win*>(data);
  boundary("page load", [&] {
    // The first window of a host that is starting waited for its web process
    // to start; the next spare's starts now, not beside it.
    if (event == WEBKIT_LOAD_COMMITTED) {
      w->committed = true;
      prepareSpareViewSoon(w->host);
    }
    // Gets each load event, including the finish of a load given up, which the checks below keep
    // from the rest.
    browserLoadChanged(w, event);
    if (event != WEBKIT_LOAD_FINISHED) return;
    // The end of a load given up for another (the spare view's own first
    // page, when the window took the view before it had loaded) or stopped:
    // no page of it is ready, the one that follows says so itself.
    if (std::exchange(w->loadGivenUp, false)) return;
    browserPageLoaded(w);
    // Sent for each load that finishes and was not given up, reloads included, so a window process
    // may get it more than once.
    sendTo(w->conn, {{"type", "domReady"}});
  });
}

gboolean onLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer data) {
  return boundary("page load failure", FALSE, [&]() -> gboolean {
    logLine(fmt::format("could not load {}: {}", uri ? uri : "", error ? error->message : ""));
    // The engine ends every failed load with its load-finished.
    static_cast<Win*>(data)->loadGivenUp = g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED);
    // TRUE tells the engine that the failure has been dealt with; on FALSE it shows its own error
    // page.
    return browserPageFailed(static_cast<Win*>(data), uri, error) ? TRUE : FALSE;
  });
}

// In test mode a server certificate that the tests' own authority signed
// for the address is taken for that host, and the page is loaded again;
// anything else fails as always.
gboolean onTlsErrors(WebKitWebView* view, gchar* uri, GTlsCertificate* certificate, GTlsCertificateFlags errors,
                     gpointer data) {
  auto* w = static_cast<Win*>(data);
  return boundary("certificate error", FALSE, [&]() -> gboolean {
    logLine(fmt::format("certificate refused for {} (flags {:#x})", uri ? uri : "", static_cast<unsigned>(errors)));
    Host* h = w->host;
    // Outside test mode, or without an authority or an address to check, FALSE leaves the load to
    // fail as usual.
    if (!h->testChannel || !h->testAuthority || !uri || !certificate) return FALSE;
    GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
    if (!parsed) return FALSE;
    const std::string host = g_uri_get_host(parsed) ? g_uri_get_host(parsed) : "";
    const int port = g_uri_get_port(parsed);
    g_uri_unref(parsed);
    if (host.empty()) return FALSE;
    // The identity is what the certificate's names are checked against. g_uri_get_port gives -1
    // when the address names no port, and 443 is used then.
    GSocketConnectable* identity = g_network_address_new(host.c_str(), static_cast<guint16>(port > 0 ? port : 443));
    // Verifies afresh against the test authority alone, whatever flags the engine reported. Any
    // flag left, such as an expired date or another host's name, refuses the certificate.
    const GTlsCertificateFlags left = g_tls_certificate_verify(certificate, identity, h->testAuthority);
    g_object_unref(identity);
    if (left != 0) return FALSE;
    logLine("taking the test authority's certificate for " + host);
    // The exception has to be in place before the reload, or the same error would come back. It
    // covers this certificate for this host only.
    webkit_web_context_allow_tls_certificate_for_host(h->context, certificate, host.c_str());
    webkit_web_view_load_uri(view, uri);
    return TRUE;
  });
}

void onViewClose(WebKitWebView*, gpointer data) {
  // A page that closes itself is taken at its word: unlike the close button, this does not ask the
  // window process first.
  boundary("view close", [&] { destroyWindow(static_cast<Win*>(data)); });
}

gboolean onWebProcessTerminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer) {
  return boundary("web process ended", FALSE, [&]() -> gboolean {
    logLine(fmt::format("web process ended ({}); reloading", static_cast<int>(reason)));
    // The window, its view and its Win stay as they are; only the page is loaded anew, and its
    // events pass through onLoadChanged like those of any load.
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

// A null address, as a view has before its first load, counts as no web page, so the first load of
// the program's own page is not held back by onDecidePolicy.
bool isWebPage(const char* uri) {
  const std::string_view u = uri ? uri : "";
  return u.starts_with("http://") || u.starts_with("https://");
}

// A navigation without an address is nothing to follow. In a browser window
// a web page may not take the window, or a frame of its own, to the
// program's own page, where the front end's operations are bound: only a
// step back through the window's history returns there. The rest goes on as
// the engine decides.
gboolean onDecidePolicy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                        gpointer data) {
  auto* w = static_cast<Win*>(data);
  return boundary("navigation request", TRUE, [&]() -> gboolean {
    // Decisions about responses are left to the engine; only navigations and new windows carry the
    // navigation action read below.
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
    // All three must hold: the window has an open page channel, the target lies under the front
    // end's origin, and the page now shown is a web page. So a link from an https page to the
    // program's page is ignored, while going back to it through the history passes. The slash
    // after the origin keeps a longer name that merely begins the same from matching.
    if (w->pageChannel.open() && std::string_view(uri).starts_with(std::string(kFrontEndOrigin) + "/") &&
        isWebPage(webkit_web_view_get_uri(view)) &&
        webkit_navigation_action_get_navigation_type(action) != WEBKIT_NAVIGATION_TYPE_BACK_FORWARD) {
      logLine(fmt::format("a web page may not open the program's own page: {}", uri));
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    return FALSE;
  });
}

// Entries that are not strings are skipped, and anything but an array gives an empty list. Order
// and duplicates are kept.
std::vector<std::string> namesOf(const Message& list) {
  std::vector<std::string> out;
  if (list.is_array())
    for (const auto& name : list)
      if (name.is_string()) out.push_back(name.get<std::string>());
  return out;
}

// Red, green and blue come as 0 to 255 and opacity as 0 to 1; GTK wants all four as 0 to 1. What
// is missing or not a number stays at opaque white: [51, 300] gives red 0.2, green 1 after
// clamping, blue 1 and opacity 1.
GdkRGBA backgroundOf(const Message& o) {
  double c[4] = {255, 255, 255, 1.0};
  if (auto bg = o.find("background"); bg != o.end() && bg->is_array())
    for (std::size_t i = 0; i < 4 && i < bg->size(); ++i)
      if ((*bg)[i].is_number()) c[i] = std::clamp((*bg)[i].get<double>(), 0.0, i < 3 ? 255.0 : 1.0);
  return {c[0] / 255.0, c[1] / 255.0, c[2] / 255.0, c[3]};
}

// Opens the connection's one window. The steps that can refuse the call come first, before a Win
// or a view exists, so a failure leaves nothing to undo; from takeView on there is no early
// return.
Answer openWindow(const Call& call) {
  Conn* c = call.conn;
  if (c->window) return fail("a janela deste processo já foi aberta");
  Host* h = call.host;
  // Lives as long as the program, so o can refer to it when no options came, and the defaults then
  // apply.
  static const Message kNone = Message::object();
  const Message& o = call.args.contains("options") ? call.args["options"] : kNone;
  // The operation table only says that options is an object. The types inside are checked here,
  // and reads such as the title's below depend on it.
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
                               {"accelerated", S::boolean},
                               {"pageChannel", S::object},
                               {"browserScript", S::string},
                               {"appSecret", S::object}});
      !s)
    return fail(s.error());
  auto secret = newBridgeSecret();
  if (!secret) return fail(secret.error());
  auto owned = std::make_unique<Win>();
  Win* w = owned.get();
  w->host = h;
  // Work that ends later, such as decoding an icon, keeps this serial and looks the window up
  // again instead of holding a pointer that may have died.
  w->serial = h->nextSerial++;
  w->conn = c;
  w->secret = std::move(*secret);
  w->bindings = namesOf(call.args.contains("bindings") ? call.args["bindings"] : Message());
  w->title = o.contains("title") ? o["title"].get<std::string>() : std::string(settings::kProductName);

  // Held here until the window's box holds it.
  const bool othersOpen = !h->windows.empty();
  // Filled in by takeView. With othersOpen, read before this window joins the map, it decides at
  // the end whether the next spare view starts now or waits until onLoadChanged sees the page
  // committed.
  bool spareReady = false;
  WebKitWebView* view = takeView(h, &w->ucm, boolField(o, "accelerated", true), &spareReady);
  // Connected before the handler is registered, so that no message can arrive with nobody
  // listening.
  g_signal_connect(w->ucm, (std::string("script-message-with-reply-received::") + kBridgeHandler).c_str(),
                   G_CALLBACK(onBridgeMessage), w);
  webkit_user_content_manager_register_script_message_handler_with_reply(w->ucm, kBridgeHandler, nullptr);
  // Follows the setting of the bindings and the secret, and precedes the first load, so the first
  // page already gets the current script.
  refreshBridgeScript(w);
  // A window reopened on a new host gets its browser's channel back.
  if (o.contains("pageChannel")) (void)openPageChannel(w, o["pageChannel"]);
  if (o.contains("browserScript")) setBrowserScript(w, textField(o, "browserScript"));
  // And an app window its app's secret.
  if (o.contains("appSecret")) (void)giveAppSecret(w, o["appSecret"]);

  w->view = view;
  WebKitSettings* s = webkit_web_view_get_settings(w->view);
  // Page scripts get no clipboard access from the engine; the host has its own clipboardSet and
  // clipboardGet calls.
  webkit_settings_set_javascript_can_access_clipboard(s, FALSE);
  if (h->automation) webkit_settings_set_enable_developer_extras(s, TRUE);
  GdkRGBA rgba = backgroundOf(o);
  webkit_web_view_set_background_color(w->view, &rgba);

  w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(w->window), w->title.c_str());
  // The floor of 1 keeps zero and negative sizes from GTK, which reads -1 as no default size.
  gtk_window_set_default_size(GTK_WINDOW(w->window), std::max(1, intField(o, "width", kDefaultWidth)),
                              std::max(1, intField(o, "height", kDefaultHeight)));
  int minW = intField(o, "minWidth", 0), minH = intField(o, "minHeight", 0);
  // One minimum is enough to set the hint, and the other side then falls back to 1: a minWidth of
  // 400 alone gives 400x1.
  if (minW > 0 || minH > 0) {
    GdkGeometry g{};
    g.min_width = std::max(1, minW);
    g.min_height = std::max(1, minH);
    gtk_window_set_geometry_hints(GTK_WINDOW(w->window), nullptr, &g, GDK_HINT_MIN_SIZE);
  }
  w->box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_container_add(GTK_CONTAINER(w->window), w->box);
  // The view expands to fill what is left, while the menu bar and the notice, packed from the
  // start, take only the height they need.
  gtk_box_pack_end(GTK_BOX(w->box), GTK_WIDGET(w->view), TRUE, TRUE, 0);
  // The box now holds the view, so the reference from takeView is given back. From here w->view is
  // a borrowed pointer that lives as long as the widgets do.
  g_object_unref(view);
  setMenu(w, o.contains("menu") ? o["menu"] : Message::array());
  if (std::string notice = textField(o, "notice"); !notice.empty()) showNotice(w, notice);

  // These handlers carry a bare w. That holds because the Win outlives the widgets: it is freed
  // only in an idle call after onWindowDestroyed.
  g_signal_connect(w->window, "delete-event", G_CALLBACK(onDeleteEvent), w);
  g_signal_connect(w->window, "destroy", G_CALLBACK(onWindowDestroyed), w);
  g_signal_connect(w->window, "window-state-event", G_CALLBACK(onWindowState), w);
  g_signal_connect(w->view, "load-changed", G_CALLBACK(onLoadChanged), w);
  g_signal_connect(w->view, "load-failed", G_CALLBACK(onLoadFailed), w);
  g_signal_connect(w->view, "load-failed-with-tls-errors", G_CALLBACK(onTlsErrors), w);
  g_signal_connect(w->view, "close", G_CALLBACK(onViewClose), w);
  g_signal_connect(w->view, "web-process-terminated", G_CALLBACK(onWebProcessTerminated), w);
  g_signal_connect(w->view, "permission-request", G_CALLBACK(onPermissionRequest), w);
  g_signal_connect(w->view, "decide-policy", G_CALLBACK(onDecidePolicy), w);

  preferDarkTheme(!boolField(o, "lightTheme", true));

  // Shows the contents but not the window itself, so a window started hidden needs only the show
  // call later to appear complete.
  gtk_widget_show_all(w->box);
  gtk_widget_grab_focus(GTK_WIDGET(w->view));
  if (!boolField(o, "startHidden", false)) gtk_widget_show(w->window);

  c->window = w;
  // Only the ownership moves into the map; w, already given to the handlers and the connection,
  // stays valid.
  h->windows[w->serial] = std::move(owned);
  h->lastWindow = w->serial;
  stopLinger(h);
  std::string url = textField(o, "url");
  // Loading starts last, when the handlers and the bridge script are in place, so none of its
  // events are missed. An empty url means the program's own page.
  webkit_web_view_load_uri(w->view, url.empty() ? "quorvel://app/index.html" : url.c_str());
  // The next window may come as soon as this one has shown (apps opened one
  // after another from the manager): its spare starts now, while this page
  // loads in a process that is already running, so that it is ready by then.
  if (spareReady || othersOpen) prepareSpareViewSoon(h);
  return Json::object();
}

// ---------- screens ----------

Json rectJson(const GdkRectangle& r) { return {{"x", r.x}, {"y", r.y}, {"width", r.width}, {"height", r.height}}; }

// Accepts a null window, since screens may be asked for before one is open. No monitor is then
// marked current, and the same goes for a window not realised yet.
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
    // GTK reports sizes in logical pixels: 1920x1080 at scale 2 gives width 3840 and height 2160,
    // with logicalWidth 1920 and logicalHeight 1080. The geometry and workArea rectangles stay in
    // logical pixels.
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

Answer done() { return Json(true); }

Answer runtimeOp(const Call& call, const char* op) {
  // The result is not looked at, because the names passed here are the constants below and
  // applyRuntime knows each of them.
  applyRuntime(call.window, op, call.args);
  return done();
}

// Having the name as a template argument makes a plain function for each call, which can stand in
// the operation table without a lambda.
template <const char* Op>
Answer runtimeEntry(const Call& call) {
  return runtimeOp(call, Op);
}

// Named arrays, because a string literal cannot be a template argument. Each serves as the
// operation's name and as the argument of runtimeEntry, and its text must match a branch of
// applyRuntime.
constexpr char kSetTitle[] = "setTitle", kMinimise[] = "minimise", kUnminimise[] = "unminimise",
               kMaximise[] = "maximise", kUnmaximise[] = "unmaximise", kToggleMaximise[] = "toggleMaximise",
               kShow[] = "show", kHide[] = "hide";

}  // namespace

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
    // Goes by the last state reported for the window, not by the last call made.
    if (w->state & GDK_WINDOW_STATE_MAXIMIZED)
      gtk_window_unmaximize(win);
    else
      gtk_window_maximize(win);
  } else if (op == "show") {
    gtk_widget_show(w->window);
    // Showing alone does nothing for a window already visible; presenting also raises it and asks
    // for the focus.
    gtk_window_present(win);
  } else if (op == "hide") {
    gtk_widget_hide(w->window);
  } else if (op == "clipboardSet") {
    setClipboard(textField(args, "text"));
  } else {
    // An unknown name changes nothing, and the caller learns of it by the false.
    return false;
  }
  return true;
}

// Asks for the address at this moment, so the answer changes as the window navigates. A view
// without an address is not on the front end.
bool isFrontEndPage(Win* w) {
  const char* uri = webkit_web_view_get_uri(w->view);
  return uri && std::string_view(uri).starts_with(std::string(kFrontEndOrigin) + "/");
}

// Only starts the teardown: GTK's "destroy" signal runs onWindowDestroyed before this returns. A
// second call does nothing, and w may still be read until the main loop is next idle.
void destroyWindow(Win* w) {
  if (!w->gone && w->window) gtk_widget_destroy(w->window);
}

// Ends the question that onDeleteEvent opened. The timer is stopped in either case, or a window
// the process chose to keep would still be closed when the 15 seconds ran out.
void answerCloseRequest(Win* w, bool keep) {
  w->closeAsk = 0;
  if (w->closeTimer) g_source_remove(w->closeTimer);
  w->closeTimer = 0;
  if (!keep) destroyWindow(w);
}

// Entries marked Needs::nothing work before a window is open. Those marked Needs::window use
// call.window without checking it, so the mark must stay on any entry that does.
const std::vector<Operation>& windowOperations() {
  static const std::vector<Operation> ops = {
      {"open", Needs::nothing, {{"options", S::object}, {"bindings", S::array}}, openWindow},
      {"clipboardSet", Needs::nothing, {{"text", S::string}},
       [](const Call& call) -> Answer {
         setClipboard(textField(call.args, "text"));
         return done();
       }},
      {"clipboardGet", Needs::nothing, {}, clipboardText},
      {"screens", Needs::nothing, {}, [](const Call& call) -> Answer { return screensJson(call.conn->window); }},
      {"bind", Needs::window, {{"names", S::array}},
       [](const Call& call) -> Answer {
         // Replaces the whole list, so names left out are no longer bound and a call without names
         // clears it. The bridge script has to be refreshed afterwards to carry the change.
         call.window->bindings = namesOf(call.args.contains("names") ? call.args["names"] : Message());
         refreshBridgeScript(call.window);
         return done();
       }},
      {"setSize", Needs::window, {{"width", S::integer}, {"height", S::integer}},
       [](const Call& call) -> Answer {
         // GTK takes only positive sizes here, hence the floor of 1.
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
      {"getPosition", Needs::window, {},
       [](const Call& call) -> Answer {
         int x = 0, y = 0;
         gtk_window_get_position(GTK_WINDOW(call.window->window), &x, &y);
         return Json{{"x", x}, {"y", y}};
       }},
      // All four at one moment: a status asks once, not four times.
      {"getPlacement", Needs::window, {},
       [](const Call& call) -> Answer {
         int x = 0, y = 0, width = 0, height = 0;
         gtk_window_get_position(GTK_WINDOW(call.window->window), &x, &y);
         gtk_window_get_size(GTK_WINDOW(call.window->window), &width, &height);
         return Json{{"x", x},
                     {"y", y},
                     {"width", width},
                     {"height", height},
                     {"minimised", (call.window->state & GDK_WINDOW_STATE_ICONIFIED) != 0},
                     {"maximised", (call.window->state & GDK_WINDOW_STATE_MAXIMIZED) != 0}};
       }},
      // Started in the page as it is now, nothing waited for: a script that
      // leaves the page (location.replace) has no answer to give.
      // In the browser's own script world when asked: the page's scripts
      // reach nothing of it, nor it anything of theirs.
      {"execScript",
       Needs::window,
       {{"js", S::string, true}, {"browserWorld", S::boolean}, {"navigation", S::integer}, {"target", S::string}},
       [](const Call& call) -> Answer {
         const std::string js = textField(call.args, "js");
         const bool browser = boolField(call.args, "browserWorld", false);
         // A script that sends the window elsewhere: the window follows which load is its current one.
         if (auto n = call.args.find("navigation"); n != call.args.end()) {
           // The caller's navigation number and target go along with the script, which this call
           // runs in place of the plain evaluation below.
           runBrowserNavigation(call.window, n->get<std::int64_t>(), textField(call.args, "target"), js, browser);
           return done();
         }
         // No callback is given, so neither the script's result nor its error comes back;
         // runScript is the call for that.
         webkit_web_view_evaluate_javascript(call.window->view, js.c_str(), static_cast<gssize>(js.size()),
                                             browser ? kBrowserWorld : nullptr, nullptr, nullptr, nullptr, nullptr);
         return done();
       }},
      {"canStepHistory", Needs::window, {{"forward", S::boolean}},
       [](const Call& call) -> Answer {
         // Without the field the question is about stepping back.
         const bool forward = boolField(call.args, "forward", false);
         return Json(static_cast<bool>(forward ? webkit_web_view_can_go_forward(call.window->view)
                                               : webkit_web_view_can_go_back(call.window->view)));
       }},
      {"center", Needs::window, {},
       [](const Call& call) -> Answer {
         centerWindow(call.window);
         return done();
       }},
      {"setMenu", Needs::window, {{"menu", S::array}},
       [](const Call& call) -> Answer {
         // A missing menu becomes an empty array, which makes setMenu remove the bar.
         setMenu(call.window, call.args.contains("menu") ? call.args["menu"] : Message::array());
         return done();
       }},
      {"setIcon", Needs::window, {{"data", S::string, true}}, setIcon},
      {"runScript", Needs::window, {{"js", S::string, true}, {"browserWorld", S::boolean}},
       [](const Call& call) -> Answer {
         const bool browser = boolField(call.args, "browserWorld", false);
         runScriptIn(call.window->view, call.conn, call.id, textField(call.args, "js"), browser ? kBrowserWorld : nullptr);
         // The dispatcher is told not to answer, as the reply belongs to runScriptIn, which was
         // given the connection and the call id.
         return kRepliesLater;
       }},
      {"snapshot", Needs::window, {}, snapshotWindow},
      {"destroy", Needs::window, {},
       [](const Call& call) -> Answer {
         // Answered by hand before the teardown, so the caller gets its reply ahead of the
         // "closed" message that onWindowDestroyed sends. Returning kRepliesLater avoids a second
         // answer.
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
