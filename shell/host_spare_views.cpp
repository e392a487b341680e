// The spare view: a web view whose web process was started ahead, which the
// next window takes instead of waiting for a new process.
#include <glib.h>

#include <utility>

#include "shell/host_windows.h"

namespace quorvel::webhost {
namespace {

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

}  // namespace

// The next spare starts once the main loop has nothing more urgent: after the
// window that took the last one has shown and its page's first requests.
void prepareSpareViewSoon(Host* h) {
  if (h->automation || h->spareView || h->spareIdle) return;
  h->spareIdle = g_idle_add_full(G_PRIORITY_LOW, onSpareDue, h, nullptr);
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

}  // namespace quorvel::webhost
