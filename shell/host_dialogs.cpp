// The web host's dialogs: file choosers and message boxes, each answering
// its window process's request when the user (or the test channel) is done.
#include "base/build_settings.h"
#include "shell/host_state.h"

namespace quorvel::webhost {
namespace {

using S = Shape;

// Signal data that names a dialog by id instead of by pointer. A response arriving after
// finishDialog has deleted the Dialog finds no entry and is ignored, where a raw pointer would
// dangle. The signal closure owns the object and frees it through freeDialogRef.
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
  boundary("file dialog answer", [&] {
    auto* ref = static_cast<DialogRef*>(data);
    Dialog* d = dialogOf(data);
    if (!d) return;
    std::string path;
    // Any response but accept leaves the path empty, and so does a choice without a local file
    // name; the requester sees both as "".
    if (response == GTK_RESPONSE_ACCEPT) {
      gchar* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(native));
      if (file) path = file;
      g_free(file);
    }
    finishDialog(ref->host, d, path);
  });
}

void onMessageBoxResponse(GtkDialog*, gint response, gpointer data) {
  boundary("message box answer", [&] {
    auto* ref = static_cast<DialogRef*>(data);
    Dialog* d = dialogOf(data);
    if (!d) return;
    // Response ids are the button indexes given in openMessageBox. GTK's own responses are
    // negative, such as the one for closing the box, and give an empty label. The label is copied
    // because finishDialog deletes d.
    std::string label = response >= 0 && static_cast<std::size_t>(response) < d->buttons.size()
                            ? d->buttons[static_cast<std::size_t>(response)]
                            : "";
    finishDialog(ref->host, d, label);
  });
}

void freeDialogRef(gpointer data, GClosure*) { delete static_cast<DialogRef*>(data); }

std::vector<std::string> splitPatterns(const std::string& text) {
  std::vector<std::string> out;
  std::string cur;
  // The added separator flushes the last piece, so no special case is needed after the loop.
  // "*.png; *.jpg" gives "*.png" and "*.jpg"; pieces that are empty or only spaces are dropped.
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

// Shows a native chooser and returns without waiting for the user. The request id goes into a
// Dialog entry, and onChooserResponse answers it through finishDialog.
Answer openFileDialog(const Call& call, const std::string& op) {
  Host* h = call.host;
  Conn* c = call.conn;
  const Message& args = call.args;
  GtkFileChooserAction action = op == "saveFile"     ? GTK_FILE_CHOOSER_ACTION_SAVE
                                : op == "pickFolder" ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                     : GTK_FILE_CHOOSER_ACTION_OPEN;
  std::string title = textField(args, "title");
  if (title.empty()) title = op == "saveFile" ? "Salvar arquivo" : op == "pickFolder" ? "Escolher pasta" : "Abrir arquivo";
  // A process may ask for a dialog without having a window; the chooser then has no parent.
  GtkWindow* parent = c->window ? GTK_WINDOW(c->window->window) : nullptr;
  GtkFileChooserNative* native = gtk_file_chooser_native_new(
      title.c_str(), parent, action, op == "saveFile" ? "_Salvar" : op == "pickFolder" ? "_Selecionar" : "_Abrir",
      "_Cancelar");
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
  if (args.contains("filters"))
    for (const auto& f : args["filters"]) {
      // A malformed filter is skipped and the dialog still opens with the others.
      if (!checkFields(f, {{"name", S::string}, {"pattern", S::string}})) continue;
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, textField(f, "name").c_str());
      for (const auto& p : splitPatterns(textField(f, "pattern"))) gtk_file_filter_add_pattern(filter, p.c_str());
      gtk_file_chooser_add_filter(chooser, filter);
    }
  std::string dir = textField(args, "directory");
  if (!dir.empty()) gtk_file_chooser_set_current_folder(chooser, dir.c_str());
  std::string name = textField(args, "filename");
  // GTK accepts a suggested name only for choosers that save, so a filename sent with another
  // operation is ignored.
  if (!name.empty() && action == GTK_FILE_CHOOSER_ACTION_SAVE) gtk_file_chooser_set_current_name(chooser, name.c_str());
  if (action == GTK_FILE_CHOOSER_ACTION_SAVE) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);

  auto* d = new Dialog{h->nextDialog++, c->serial, call.id, c->window ? c->window->serial : 0, op, title, native, nullptr, {}};
  // The entry must be in the table before the dialog is shown, because the response handler finds
  // it only by id.
  h->dialogs[d->id] = d;
  g_signal_connect_data(native, "response", G_CALLBACK(onChooserResponse), new DialogRef{h, d->id}, freeDialogRef,
                        GConnectFlags(0));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
  return kRepliesLater;
}

const std::vector<Field> kFileDialogFields = {
    {"title", S::string}, {"directory", S::string}, {"filename", S::string}, {"filters", S::array}};

// Builds a message box and returns at once, as openFileDialog does; the answer is the label of the
// pressed button, sent when onMessageBoxResponse runs.
Answer openMessageBox(const Call& call) {
  Host* h = call.host;
  Conn* c = call.conn;
  const Message& args = call.args;
  std::string kind = textField(args, "kind", "info");
  GtkMessageType type = kind == "warning"    ? GTK_MESSAGE_WARNING
                        : kind == "error"    ? GTK_MESSAGE_ERROR
                        : kind == "question" ? GTK_MESSAGE_QUESTION
                                             : GTK_MESSAGE_INFO;
  std::vector<std::string> buttons;
  if (args.contains("buttons"))
    for (const auto& b : args["buttons"])
      if (b.is_string()) buttons.push_back(b.get<std::string>());
  if (buttons.empty()) buttons = kind == "question" ? std::vector<std::string>{"Sim", "Não"} : std::vector<std::string>{"OK"};
  GtkWindow* parent = c->window ? GTK_WINDOW(c->window->window) : nullptr;
  // The message is passed as an argument of "%s" because GTK treats this parameter as a printf
  // format; a percent sign in the text would otherwise be read as a conversion.
  GtkWidget* box = gtk_message_dialog_new(parent, GtkDialogFlags(parent ? GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT : 0),
                                          type, GTK_BUTTONS_NONE, "%s", textField(args, "message").c_str());
  std::string title = textField(args, "title", std::string(settings::kProductName));
  gtk_window_set_title(GTK_WINDOW(box), title.c_str());
  for (std::size_t i = 0; i < buttons.size(); ++i) gtk_dialog_add_button(GTK_DIALOG(box), buttons[i].c_str(), int(i));
  bool onTop = boolField(args, "alwaysOnTop", false);
  // Without a parent nothing ties the box to a window, so it is kept above others even when the
  // request did not ask for that.
  if (onTop || !parent) gtk_window_set_keep_above(GTK_WINDOW(box), TRUE);
  auto* d = new Dialog{h->nextDialog++, c->serial, call.id, c->window ? c->window->serial : 0, "messageBox", title, nullptr, box,
                       buttons};
  h->dialogs[d->id] = d;
  g_signal_connect_data(box, "response", G_CALLBACK(onMessageBoxResponse), new DialogRef{h, d->id}, freeDialogRef,
                        GConnectFlags(0));
  gtk_widget_show_all(box);
  gtk_window_present(GTK_WINDOW(box));
  return kRepliesLater;
}

// The matching dialogs are collected first because finishDialog erases from the map, which would
// invalidate the iterator of a loop still running over it. Each gets the empty answer, the same as
// a cancelled dialog.
void finishAll(Host* h, auto&& pick) {
  std::vector<Dialog*> mine;
  for (auto& [_, d] : h->dialogs)
    if (pick(d)) mine.push_back(d);
  for (auto* d : mine) finishDialog(h, d, "");
}

}  // namespace

// Answers the request, takes the dialog off the screen and deletes d, which callers must not touch
// afterwards. The entry is erased first, so a response raised during the teardown finds nothing
// and cannot finish the dialog twice.
void finishDialog(Host* h, Dialog* d, const std::string& answer) {
  h->dialogs.erase(d->id);
  replyLater(h, d->connSerial, d->requestId, Json(answer));
  if (d->chooser) {
    gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(d->chooser));
    // Destroying a native dialog does not release the reference that gtk_file_chooser_native_new
    // gave the caller, so it is dropped here.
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

// Dialogs opened without a window carry the serial 0, so passing 0 would end all of those,
// whichever connection asked for them.
void finishDialogsOf(Host* h, std::uint64_t winSerial) {
  finishAll(h, [&](Dialog* d) { return d->winSerial == winSerial; });
}

void finishDialogsOfConnection(Host* h, std::uint64_t connSerial) {
  finishAll(h, [&](Dialog* d) { return d->connSerial == connSerial; });
}

// The three file operations share one function and one field list; the name passed by each lambda
// selects the chooser's action and default texts.
const std::vector<Operation>& dialogOperations() {
  static const std::vector<Operation> ops = {
      {"openFile", Needs::nothing, kFileDialogFields, [](const Call& c) { return openFileDialog(c, "openFile"); }},
      {"saveFile", Needs::nothing, kFileDialogFields, [](const Call& c) { return openFileDialog(c, "saveFile"); }},
      {"pickFolder", Needs::nothing, kFileDialogFields, [](const Call& c) { return openFileDialog(c, "pickFolder"); }},
      {"messageBox", Needs::nothing,
       {{"title", S::string}, {"message", S::string}, {"kind", S::string}, {"buttons", S::array}, {"alwaysOnTop", S::boolean}},
       openMessageBox},
  };
  return ops;
}

}  // namespace quorvel::webhost
