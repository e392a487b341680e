// A window's icon: the logo its process sends, decoded and scaled to the
// usual sizes off the main loop.
#include <algorithm>
#include <memory>

#include "shell/host_windows.h"

namespace quorvel::webhost {
namespace {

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

}  // namespace

Answer setIcon(const Call& call) {
  Win* w = call.window;
  auto* ask = new IconAsk{call.host, w->serial, call.conn->serial, call.id, ++w->iconAsks, textField(call.args, "data")};
  GTask* task = g_task_new(nullptr, nullptr, onIconDecoded, ask);
  g_task_set_task_data(task, ask, nullptr);
  g_task_run_in_thread(task, decodeIconInThread);
  g_object_unref(task);
  return kRepliesLater;
}

}  // namespace quorvel::webhost
