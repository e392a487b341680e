#pragma once
// The window of this process as App sees it: one web-view window with the
// front end, its bound operations, named events both ways, and the window,
// dialog, clipboard and screen calls. The real one lives in shell/ (the
// window is shown by the shared web host); tests use FakeWindowShell.
// Views the user never sees are another seam: platform/hidden_views.h.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace quorvel {

struct Rgba {
  int red = 255, green = 255, blue = 255;
  double alpha = 1.0;
};

// An entry of the application menu: a submenu when `items` is not empty, a
// separator when `separator` is set, else a plain entry whose action runs as
// a task of its own when chosen.
struct MenuItem {
  std::string label;
  std::function<void()> action;
  std::vector<MenuItem> items;
  bool separator = false;
};
using AppMenu = std::vector<MenuItem>;

struct WindowOptions {
  std::string title;
  int width = 1140, height = 660;
  int minWidth = 0, minHeight = 0;
  bool startHidden = false;
  Rgba background{236, 243, 249, 1.0};
  bool lightTheme = true;
  AppMenu menu;  // empty: no menu bar
  // The page the window opens; the embedded front end unless told otherwise.
  std::string startURL = "quorvel://app/index.html";
  // Off: the page is drawn without composited layers, which on a software GPU cost
  // its web process more memory than a plain page itself; a page that may need
  // them (an app's, an outside site) keeps them.
  bool acceleratedCompositing = true;
};

// An app's secret for the one page of that app a window shows.
struct AppPageSecret {
  std::string serverOrigin;  // the local server's "http://127.0.0.1:<port>"
  std::string appID;
  std::string secret;
};

// The four lifecycle callbacks. startup and domReady (after every page load)
// run as tasks of their own; beforeClose answers true to keep the window open,
// false to let it close; shutdown runs after the window closed, before run()
// returns. Missing ones are skipped.
struct WindowCallbacks {
  std::function<void()> startup;
  std::function<void()> domReady;
  std::function<bool()> beforeClose;
  std::function<void()> shutdown;
};

struct FileFilter {
  std::string displayName;  // "Páginas HTML (*.html)"
  std::string pattern;      // "*.html;*.htm"
};

struct FileDialogOptions {
  std::string title;
  std::string defaultDirectory;
  std::string defaultFilename;
  std::vector<FileFilter> filters;
};

enum class MessageBoxKind { info, warning, error, question };

struct MessageBoxOptions {
  std::string title;
  std::string message;
  MessageBoxKind kind = MessageBoxKind::info;
  // Button labels; empty gives "OK" (or "Sim"/"Não" for a question).
  std::vector<std::string> buttons;
  bool alwaysOnTop = false;
};

struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
};

struct ScreenInfo {
  bool isCurrent = false;  // the monitor showing this window
  bool isPrimary = false;
  int width = 0, height = 0;                // device pixels
  int logicalWidth = 0, logicalHeight = 0;  // after the monitor's scale
  Rect geometry;                            // logical, in the desktop
  Rect workArea;                            // geometry less panels and docks
};

struct WindowSize {
  int width = 0, height = 0;
};

struct WindowPosition {
  int x = 0, y = 0;
};

struct WindowPlacement {
  WindowPosition position;
  WindowSize size;
  bool minimised = false, maximised = false;
};

// What a script run as a global script of the shown page gave (its value
// awaited), and where it ran as the window itself tells it.
struct PageScriptValue {
  std::string url, title;
  std::string type;  // "null", "array" or the value's own type name
  std::string text, json;
  std::string error;  // the page's failure; the rest is then empty
};

// A bound operation: the page's arguments as one JSON array in, a JSON result
// or an error out (the page's promise rejects with the error's text). Each
// call runs as a task of its own, so calls may overlap. Results keep the
// order of their keys on the way to the page.
using BoundOperation = std::function<Result<OrderedJson>(const Json& args)>;
using EventHandler = std::function<void(const Json& data)>;  // data: the array of values

class WindowShell {
 public:
  virtual ~WindowShell() = default;

  // Operations and subscriptions made before run() are in place for the first page.
  virtual void bind(const std::string& name, BoundOperation op) = 0;
  // Returns an id for off().
  virtual std::uint64_t on(const std::string& event, EventHandler handler) = 0;
  virtual void off(std::uint64_t subscription) = 0;
  virtual void emit(const std::string& event, const Json& data = Json::array()) = 0;
  // The same to the front end of every window of the data root; where there
  // is no such reach, to this window alone.
  virtual void emitToEveryWindow(const std::string& event, const Json& data = Json::array()) { emit(event, data); }

  // Opens the window and blocks until it has closed and shutdown has run. An
  // error of kind Closed: the window could not go on and has told the user why.
  virtual Status run(const WindowOptions& options, const WindowCallbacks& callbacks) = 0;
  // Asks the window to close, through beforeClose.
  virtual void quit() = 0;

  virtual void setTitle(const std::string& title) = 0;
  virtual void setSize(int width, int height) = 0;
  virtual Result<WindowSize> getSize() = 0;
  // Where the window's frame is on the desktop, as the window system tells it.
  virtual Result<WindowPosition> getPosition() { return fail("posição da janela indisponível"); }
  virtual Result<bool> isMaximised() = 0;
  virtual Result<bool> isMinimised() = 0;
  // The four above at one moment, in one question where the window can.
  virtual Result<WindowPlacement> placement() {
    WindowPlacement out;
    auto position = getPosition();
    if (!position) return std::unexpected(position.error());
    auto size = getSize();
    if (!size) return std::unexpected(size.error());
    auto minimised = isMinimised();
    if (!minimised) return std::unexpected(minimised.error());
    auto maximised = isMaximised();
    if (!maximised) return std::unexpected(maximised.error());
    return WindowPlacement{*position, *size, *minimised, *maximised};
  }
  virtual void minimise() = 0;
  virtual void unminimise() = 0;
  virtual void maximise() = 0;
  virtual void unmaximise() = 0;
  virtual void toggleMaximise() = 0;
  virtual void setPosition(int x, int y) = 0;
  virtual void center() = 0;
  virtual void show() = 0;
  virtual void hide() = 0;
  virtual void setMenu(const AppMenu& menu) = 0;
  // PNG or ICO bytes.
  virtual Status setIcon(const std::string& imageBytes) = 0;

  // A cancelled dialog gives an empty path and no error.
  virtual Result<std::string> openFile(const FileDialogOptions& options) = 0;
  virtual Result<std::string> saveFile(const FileDialogOptions& options) = 0;
  virtual Result<std::string> pickFolder(const FileDialogOptions& options) = 0;
  // The label of the pressed button ("" when closed without one).
  virtual Result<std::string> messageBox(const MessageBoxOptions& options) = 0;

  virtual Result<std::string> clipboardGetText() = 0;
  virtual Status clipboardSetText(const std::string& text) = 0;
  virtual Result<std::vector<ScreenInfo>> screens() = 0;

  // Evaluates the body of an async function in the window's page ("return x"
  // gives x as JSON; undefined gives null); a thrown error is the error.
  virtual Result<Json> runScript(const std::string& js) = 0;
  // Starts the script in the window's current page and returns at once: no
  // result, no error, and a script started while a page is leaving may run
  // in the old one.
  virtual void execScript(const std::string& js) { (void)runScript(js); }
  // A PNG of the window's page.
  virtual Result<std::string> snapshot() = 0;

  // Browser windows: the script world of the browser's own scripts, which
  // shares the page's document and nothing else of it (no function,
  // prototype or value), and acts only in outside pages (http, https,
  // about:blank). `setBrowserScript` runs its script at the start of every
  // top document the window shows, whoever led there, and again once the
  // page has loaded; an error where the window has no such world.
  virtual void execBrowserScript(const std::string& js) { execScript(js); }
  // A script that sends the window elsewhere, numbered by the caller
  // (`target` where it leads; empty for a reload or a step in the
  // history): a load the window had begun before it, failing or showing
  // late, does not take the window from it, and a load failure the page
  // channel reports names the number of the navigation it answers. With no
  // script, and wherever the window has shown no page yet, the window loads
  // `target` itself, as its address bar does.
  virtual void execNavigationScript(const std::string& js, std::uint64_t serial, const std::string& target,
                                    bool browserWorld) {
    (void)serial;
    (void)target;
    if (browserWorld) execBrowserScript(js);
    else execScript(js);
  }
  virtual Result<Json> runBrowserScript(const std::string& js) { return runScript(js); }
  // Whether the window's history has a page behind (or ahead of) the one
  // shown, so a step there leads somewhere; an error where it cannot tell.
  virtual Result<bool> canStepHistory(bool forward) {
    (void)forward;
    return fail("histórico da janela indisponível");
  }
  virtual Status setBrowserScript(const std::string& js) {
    (void)js;
    return fail("mundo de scripts do navegador indisponível");
  }
  // Runs `script` as a global script of the shown outside page, in the
  // page's own world, and answers within `limit`; an error for the
  // program's own page.
  virtual Result<PageScriptValue> evaluatePageScript(const std::string& script, std::chrono::milliseconds limit) {
    (void)script;
    (void)limit;
    return fail("execução de scripts na página indisponível");
  }

  // Lets the browser's own scripts in every page this window shows post
  // text messages that reach this process as `event` with the text as its
  // one argument; a message counts only with `secret`, and the window holds
  // a flooding sender to a steady rate. The page's own scripts cannot reach
  // it. A page that fails to load sends {"kind":"loadFailed","url","error",
  // "navigation"} by it and shows the failure instead. Browser windows only.
  virtual Status openPageChannel(const std::string& event, const std::string& secret) {
    (void)event;
    (void)secret;
    return fail("canal de mensagens das páginas indisponível");
  }

  // The app's own page that this window shows (its pages below "/apps/<id>/"
  // on the local server, straight under the window's front end) sends the
  // app's secret with its requests to the local server's "/__quorvel__/"
  // routes; no frame inside it, popup or other page gets it, nor is it put
  // into the page's text, storage or address. App windows only.
  virtual Status giveAppPageSecret(const AppPageSecret& given) {
    (void)given;
    return fail("chave do app indisponível nesta janela");
  }
};

}  // namespace quorvel
