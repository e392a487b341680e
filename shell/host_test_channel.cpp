// The web host's test channel, on only when the host was started for tests:
// lists its windows and dialogs, answers dialogs, closes windows, chooses
// menu entries and runs scripts in any window.
#include <unistd.h>

#include "shell/host_state.h"

namespace quorvel::webhost {
namespace {

using S = Shape;

// The maximised and minimised flags come from w->state, which holds the last window-state event,
// so a change just asked for shows here only after that event. Title and notice are the host's own
// copies, while size, position and address are asked of GTK and WebKit at this moment.
Json windowJson(Win* w) {
  int width = 0, height = 0, x = 0, y = 0;
  gtk_window_get_size(GTK_WINDOW(w->window), &width, &height);
  gtk_window_get_position(GTK_WINDOW(w->window), &x, &y);
  const char* uri = webkit_web_view_get_uri(w->view);
  return {{"pid", w->conn ? w->conn->pid : 0},
          {"title", w->title},
          {"visible", gtk_widget_get_visible(w->window) != FALSE},
          {"width", width},
          {"height", height},
          {"x", x},
          {"y", y},
          {"maximised", (w->state & GDK_WINDOW_STATE_MAXIMIZED) != 0},
          {"minimised", (w->state & GDK_WINDOW_STATE_ICONIFIED) != 0},
          {"notice", w->noticeText},
          {"url", uri ? uri : ""}};
}

// Returns the first window, in map order, whose connection has this pid. A window without a
// connection never matches, although windowJson lists it with pid 0.
Win* windowOfPid(Host* h, const Message& args) {
  long pid = intField(args, "pid", 0, 0, 1 << 30);
  for (auto& [_, w] : h->windows)
    if (!w->gone && w->conn && w->conn->pid == pid) return w.get();
  return nullptr;
}

Answer windows(const Call& call) {
  Json out = Json::array();
  for (auto& [_, w] : call.host->windows)
    if (!w->gone) out.push_back(windowJson(w.get()));
  return out;
}

Answer dialogs(const Call& call) {
  Host* h = call.host;
  Json out = Json::array();
  for (auto& [_, d] : h->dialogs) {
    // A dialog keeps its window's serial, not a pointer, so the window may no longer be found; the
    // pid is then given as 0.
    Win* w = winBySerial(h, d->winSerial);
    Json j{{"id", d->id}, {"kind", d->kind}, {"title", d->title}, {"buttons", d->buttons}};
    j["pid"] = w && w->conn ? w->conn->pid : 0;
    if (d->box) {
      // g_object_get hands back a copy of the string, which is freed here once the JSON has its
      // own.
      gchar* text = nullptr;
      g_object_get(GTK_MESSAGE_DIALOG(d->box), "text", &text, nullptr);
      j["message"] = text ? text : "";
      g_free(text);
    }
    if (d->chooser) {
      Json filters = Json::array();
      GSList* list = gtk_file_chooser_list_filters(GTK_FILE_CHOOSER(d->chooser));
      for (GSList* l = list; l; l = l->next) filters.push_back(gtk_file_filter_get_name(GTK_FILE_FILTER(l->data)));
      // The list is the caller's to free, but the filters in it still belong to the chooser.
      g_slist_free(list);
      j["filters"] = filters;
    }
    out.push_back(j);
  }
  return out;
}

Answer answerDialog(const Call& call) {
  Host* h = call.host;
  // The operation table declares id as a required integer, and this unchecked read relies on it.
  auto it = h->dialogs.find(call.args["id"].get<std::int64_t>());
  if (it == h->dialogs.end()) return fail("diálogo não encontrado");
  Dialog* d = it->second;
  auto text = [&](const char* key) { return textField(call.args, key); };
  if (d->box) {
    std::string button = text("button");
    for (std::size_t i = 0; i < d->buttons.size(); ++i)
      if (d->buttons[i] == button) {
        // The response is the button's index: with buttons "Sim" and "Não", the label "Não"
        // responds 1. Labels must match exactly, and the first of two equal ones wins.
        gtk_dialog_response(GTK_DIALOG(d->box), int(i));
        return Json(true);
      }
    // A label that matches no button counts as closing the box, and the caller still gets true.
    gtk_dialog_response(GTK_DIALOG(d->box), GTK_RESPONSE_DELETE_EVENT);
    return Json(true);
  }
  // Without a message box there is no response to emit, so the path goes straight to finishDialog
  // as the result.
  finishDialog(h, d, text("path"));
  return Json(true);
}

Answer closeWindow(const Call& call) {
  Win* w = windowOfPid(call.host, call.args);
  if (!w) return fail("janela não encontrada");
  // This takes the same way as the user's close button, through onDeleteEvent, so the window
  // process is asked first. The answer true means that closing was requested, not that the window
  // has gone.
  gtk_window_close(GTK_WINDOW(w->window));
  return Json(true);
}

Answer activateMenu(const Call& call) {
  Win* w = windowOfPid(call.host, call.args);
  if (!w) return fail("janela não encontrada");
  // Keys are the labels from the bar downwards joined by "/", as buildMenu stores them: "Open"
  // under "File" is "File/Open".
  auto it = w->menuItems.find(textField(call.args, "path"));
  if (it == w->menuItems.end()) return fail("item de menu não encontrado");
  gtk_menu_item_activate(GTK_MENU_ITEM(it->second));
  return Json(true);
}

// Unlike execScript, this passes the connection and call id on with the script, so that the reply
// can follow once there is a result.
Answer runScript(const Call& call) {
  Win* w = windowOfPid(call.host, call.args);
  if (!w) return fail("janela não encontrada");
  // The tests look into the browser's own script world as well.
  runScriptIn(w->view, call.conn, call.id, textField(call.args, "js"),
              boolField(call.args, "browserWorld", false) ? kBrowserWorld : nullptr);
  return kRepliesLater;
}

}  // namespace

// Tests name a window by pid because they call from a connection of their own, not from the one
// that opened the window.
const std::vector<Operation>& testOperations() {
  static const std::vector<Operation> ops = {
      {"testWindows", Needs::testChannel, {}, windows},
      {"testHost", Needs::testChannel, {},
       [](const Call& call) -> Answer {
         // This pid is the host's own, not that of a window process as in testWindows.
         return Json{{"pid", ::getpid()}, {"automation", call.host->automation}, {"spareView", call.host->spareView != nullptr},
                     {"spareReady", call.host->spareReady}};
       }},
      {"testDialogs", Needs::testChannel, {}, dialogs},
      {"testAnswerDialog", Needs::testChannel,
       {{"id", S::integer, true}, {"button", S::string}, {"path", S::string}}, answerDialog},
      {"testCloseWindow", Needs::testChannel, {{"pid", S::integer}}, closeWindow},
      {"testActivateMenu", Needs::testChannel, {{"pid", S::integer}, {"path", S::string}}, activateMenu},
      {"testRunScript", Needs::testChannel, {{"pid", S::integer}, {"js", S::string}, {"browserWorld", S::boolean}}, runScript},
  };
  return ops;
}

}  // namespace quorvel::webhost
