// A window's menu: its bar built from the window process's description, each
// entry sending its id back when chosen.
#include <string>

#include "shell/host_windows.h"

namespace quorvel::webhost {
namespace {

using S = Shape;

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

}  // namespace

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

}  // namespace quorvel::webhost
