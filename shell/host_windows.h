#pragma once
// Inside the web host, the roles of its windows: the window itself and its
// calls (host_windows.cpp), the spare view the next window takes
// (host_spare_views.cpp), the window's menu (host_window_menu.cpp), its icon
// (host_window_icon.cpp) and the page's calls through the bridge
// (host_page_calls.cpp).
#include <string>

#include "shell/host_state.h"

namespace quorvel::webhost {

// A window's size when its process gives none.
inline constexpr int kDefaultWidth = 1140, kDefaultHeight = 660;

// The window calls that both the page and its window process make.
bool applyRuntime(Win* w, const std::string& op, const Message& args);

// The spare view if there is one, even one still starting (its content
// manager goes with it), else a new one; ready tells whether it had started.
WebKitWebView* takeView(Host* h, WebKitUserContentManager** ucm, bool accelerated, bool* ready);
// The next spare starts once the main loop has nothing more urgent.
void prepareSpareViewSoon(Host* h);

void setMenu(Win* w, const Message& menu);

// Decodes the logo off the main loop; replies later.
Answer setIcon(const Call& call);

// The page's side: its calls, the bridge script, the clipboard, snapshots.
void answerCall(PendingCall& call, const Result<Message>& r);
void refreshBridgeScript(Win* w);
gboolean onBridgeMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* r, gpointer data);
void setClipboard(const std::string& text);
// The clipboard's text for a window process; replies later.
Answer clipboardText(const Call& call);
// The visible part of the caller's window as PNG in base64; replies later.
Answer snapshotWindow(const Call& call);

}  // namespace quorvel::webhost
