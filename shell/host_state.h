#pragma once
// Inside the web host: what every role unit shares (the host, its
// connections, windows, dialogs and hidden views), the sending helpers, the
// exception boundary of GTK callbacks, and the operation table that each role
// contributes its entries to.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <cstdio>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "shell/host_paths.h"
#include "shell/page_channel.h"
#include "shell/protocol.h"

namespace quorvel::webhost {

using Message = webhost::Message;

struct Host;
struct Win;

struct Conn {
  Host* host = nullptr;
  std::uint64_t serial = 0;
  int fd = -1;
  guint inWatch = 0, outWatch = 0;
  MessageReader reader;
  std::string out;
  bool greeted = false, test = false, dead = false;
  long pid = 0;
  Win* window = nullptr;
};

struct PendingCall {
  WebKitScriptMessageReply* reply = nullptr;
  JSCContext* context = nullptr;
  bool asText = false;  // the answer goes as its JSON text (the bridge parses it)
};

struct Win {
  Host* host = nullptr;
  std::uint64_t serial = 0;
  Conn* conn = nullptr;
  GtkWidget* window = nullptr;
  GtkWidget* box = nullptr;
  GtkWidget* menubar = nullptr;
  GtkWidget* notice = nullptr;  // the bar saying the window was reopened
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* ucm = nullptr;
  std::string secret;
  std::vector<std::string> bindings;
  std::string title;
  std::string noticeText;
  std::map<std::int64_t, PendingCall> calls;
  std::map<std::string, GtkWidget*> menuItems;  // "Arquivo/Voltar" -> entry, for the test channel
  std::int64_t nextAsk = 1;
  std::int64_t closeAsk = 0;
  std::uint64_t iconAsks = 0;
  guint closeTimer = 0;
  GdkWindowState state = GdkWindowState(0);
  // Open only when the window's process asked for it (browser windows).
  PageChannelGate pageChannel;
  bool pageChannelHandler = false;
  // The user scripts the window's content manager holds, each replaced on its own.
  WebKitUserScript* bridgeScript = nullptr;
  WebKitUserScript* appSecretScript = nullptr;
  // Browser windows: the bridge of every top document, in the browser's own
  // script world, run again when a page has loaded.
  WebKitUserScript* browserScript = nullptr;
  std::string browserScriptSource;
  // Browser windows: the last navigation the window's process asked for,
  // numbered by it. Until the window has begun that load, a load begun
  // before it that fails or commits is not the window's current one.
  struct AskedNavigation {
    std::int64_t serial = 0;
    std::string target, js;
    bool browserWorld = false;
    bool awaited = false;
    bool rerun = false;
    // Held until the window's first document has loaded.
    bool held = false;
  } navigation;
  // A document of the window has been shown (its first load committed).
  bool committed = false;
  // The load that failed last was given up (cancelled): its load-finished tells nothing.
  bool loadGivenUp = false;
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

// One request of a window process as its operation sees it.
struct Call {
  Host* host;
  Conn* conn;
  Win* window;  // set for the operations that need the caller's window
  std::int64_t id;
  const Message& args;
};

// An operation's answer now, or none when it replies later itself.
using Answer = std::optional<Result<Json>>;
inline const Answer kRepliesLater = std::nullopt;

enum class Needs { nothing, window, testChannel };

struct Operation {
  std::string_view name;
  Needs needs = Needs::nothing;
  std::vector<Field> fields;  // checked before run is called
  Answer (*run)(const Call&) = nullptr;
};

struct Host {
  HostPaths paths;
  int listenFd = -1;
  WebKitWebContext* context = nullptr;
  std::map<std::string, WebKitWebContext*> hiddenContexts;
  std::map<std::uint64_t, Conn*> conns;
  std::map<std::uint64_t, std::unique_ptr<Win>> windows;
  // Closed this turn of the main loop, freed once GTK's callbacks are done with them.
  std::vector<std::unique_ptr<Win>> closedWindows;
  std::map<std::int64_t, HiddenView*> hidden;
  std::map<std::int64_t, Dialog*> dialogs;
  std::map<std::string_view, const Operation*> operations;
  std::uint64_t nextSerial = 1;
  std::int64_t nextHidden = 1, nextDialog = 1;
  guint lingerTimer = 0;
  int lingerMs = 3000;
  bool automation = false, testChannel = false;
  // Test mode only: a certificate authority of the tests whose server
  // certificates the windows take (every other check stays as it is).
  GTlsCertificate* testAuthority = nullptr;
  std::string automationName;
  std::uint64_t lastWindow = 0;
  // A view made ahead for the next window, its web process already started
  // (ready once its blank page has loaded).
  WebKitWebView* spareView = nullptr;
  WebKitUserContentManager* spareUcm = nullptr;
  // An offscreen window showing the spare, so that its page is drawn at a
  // window's size before any window takes it.
  GtkWidget* spareHolder = nullptr;
  bool spareReady = false;
  guint spareIdle = 0;
};

void logLine(const std::string& text);

// Runs a callback's body; whatever it throws is logged here and never
// unwinds into GTK, which would end the host and every window with it.
template <class R, class F>
R boundary(const char* where, R fallback, F&& body) noexcept {
  try {
    return body();
  } catch (const std::exception& e) {
    try {
      logLine(std::string(where) + ": " + e.what());
    } catch (...) {
    }
  } catch (...) {
    std::fprintf(stderr, "web host: %s: unknown failure\n", where);
  }
  return fallback;
}
template <class F>
void boundary(const char* where, F&& body) noexcept {
  boundary(where, 0, [&] {
    body();
    return 0;
  });
}

// Sending (host_connections.cpp).
void sendTo(Conn* c, const Message& message);
// The same with the text field `key` sent raw after the line, so that a long
// text crosses whatever it holds (escaping can make a line six times longer).
void sendToWithText(Conn* c, Message message, std::string_view key, std::string_view text);
void reply(Conn* c, std::int64_t id, const Result<Json>& r);
void replyLater(Host* h, std::uint64_t connSerial, std::int64_t id, const Result<Json>& r);
Conn* connBySerial(Host* h, std::uint64_t serial);
Win* winBySerial(Host* h, std::uint64_t serial);
// The host ends once it has had no client for ms (its own linger when -1).
void armLinger(Host* h, int ms = -1);
void stopLinger(Host* h);
Status listenOn(Host* h);

// Windows (host_windows.cpp and the other host_window*/host_page_calls/host_spare_views units).
void destroyWindow(Win* w);
// Makes the view the next window takes, unless there is one.
void prepareSpareView(Host* h);
bool isFrontEndPage(Win* w);
void deliverEvent(Win* w, const std::string& event, const Message& data);
void answerCloseRequest(Win* w, bool keep);
void answerPageCall(Win* w, std::int64_t id, const Result<Message>& r);
// The same for a value that came as its JSON text, handed on without being read here.
void answerPageCallText(Win* w, std::int64_t id, const std::string& valueText);
// In the page's own world, or in the named one.
void runScriptIn(WebKitWebView* view, Conn* c, std::int64_t id, const std::string& js, const char* world = nullptr);
Result<Json> jsonOfValue(JSCValue* value);
Result<Message> orderedJsonOfValue(JSCValue* value);

// The page channel (host_page_channel.cpp): opens it for the window, with
// the event its messages become and the secret they carry; false when the
// request is malformed.
bool openPageChannel(Win* w, const Message& request);
// The browser window's own script, at the start of every top document, in
// the browser's script world; empty removes it.
void setBrowserScript(Win* w, const std::string& source);
// After a page of a browser window has loaded: its bridge is run again.
void browserPageLoaded(Win* w);
// A navigation script of the window's process (`serial` its number,
// `target` where it leads, empty for a reload or a step in the history),
// started in the page as it is now.
void runBrowserNavigation(Win* w, std::int64_t serial, std::string target, std::string js, bool browserWorld);
// Every load event of a browser window, before anything else acts on it.
void browserLoadChanged(Win* w, WebKitLoadEvent event);
// A page of a browser window that failed to load: the window's process
// hears why, and the window shows the failure in its place. False when the
// window is none of the browser's (the engine's own page then shows).
bool browserPageFailed(Win* w, const char* uri, const GError* error);
// Whether the shown page is an outside one (http, https, about:blank).
bool showsOutsidePage(Win* w);

// The app secret of an app window (host_app_secret.cpp): the script that
// hands it to the app's own page; false when the request is malformed.
bool giveAppSecret(Win* w, const Message& request);

// Dialogs (host_dialogs.cpp).
void finishDialog(Host* h, Dialog* d, const std::string& answer);
void finishDialogsOf(Host* h, std::uint64_t winSerial);
void finishDialogsOfConnection(Host* h, std::uint64_t connSerial);

// Hidden views (host_hidden_views.cpp).
void destroyHiddenViewsOf(Host* h, std::uint64_t connSerial);

// The table's entries, one list per role.
const std::vector<Operation>& windowOperations();
const std::vector<Operation>& dialogOperations();
const std::vector<Operation>& hiddenViewOperations();
const std::vector<Operation>& testOperations();
const std::vector<Operation>& pageChannelOperations();
const std::vector<Operation>& appSecretOperations();

}  // namespace quorvel::webhost
