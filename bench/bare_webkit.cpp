// The reference for the start-up benchmark: the least a WebKitGTK program does
// to show a page, a window with one web view. Prints "loaded" at the page's load
// event (the bench times from its start to that line) and ends. With
// --loads N, loads the page N more times in the same view once the first
// load is done, each at an address of its own ("load=<n>" added to the
// query), and prints "load <ms>" for each, from the load's start to its
// finish: the reference for a navigation in a running window. The address
// shown loaded again would be a lighter load (no new history entry, the
// page left kept for nothing), not what a navigation to a new page does.
// With --apart MS each load starts that long after the one before finished,
// as a navigation follows a page shown for a while, not one still settling.
//   bare_webkit [--loads N [--apart MS]] <address>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

int moreLoads = 0;
int apartMs = 0;
const char* address = nullptr;
gint64 loadStart = 0;

gboolean startNextLoad(gpointer view) {
  static int loads = 0;
  const std::string next =
      std::string(address) + (std::strchr(address, '?') ? "&" : "?") + "load=" + std::to_string(++loads);
  loadStart = g_get_monotonic_time();
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), next.c_str());
  return G_SOURCE_REMOVE;
}

void onLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  if (loadStart == 0) {
    std::printf("loaded\n");
  } else {
    std::printf("load %.3f\n", static_cast<double>(g_get_monotonic_time() - loadStart) / 1000.0);
  }
  std::fflush(stdout);
  if (moreLoads-- <= 0) return gtk_main_quit();
  if (apartMs > 0) g_timeout_add(static_cast<guint>(apartMs), startNextLoad, view);
  else startNextLoad(view);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "--loads") == 0) {
    moreLoads = std::atoi(argv[2]);
    argv[2] = argv[0];
    argv += 2;
    argc -= 2;
  }
  if (argc >= 3 && std::strcmp(argv[1], "--apart") == 0) {
    apartMs = std::atoi(argv[2]);
    argv[2] = argv[0];
    argv += 2;
    argc -= 2;
  }
  if (argc < 2 || !gtk_init_check(&argc, &argv)) return 2;
  address = argv[1];
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1140, 660);
  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(view, "load-changed", G_CALLBACK(onLoadChanged), nullptr);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argv[1]);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
