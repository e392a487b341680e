#pragma once
// A WindowShell for unit tests: records every call, answers dialogs and
// message boxes from queues the test fills, and lets the test play the page
// (call bound operations, emit events) and the user (close the window).
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/hidden_views.h"
#include "platform/window_shell.h"

namespace quorvel {

class FakeWindowShell : public WindowShell {
 public:
  // What the test sets.
  WindowSize size{1140, 660};
  WindowPosition position;
  bool maximised = false, minimised = false;
  std::vector<ScreenInfo> screenList;  // empty: one 1920x1080 primary screen
  std::deque<Result<std::string>> dialogAnswers;      // openFile, saveFile, pickFolder; empty: cancelled ("")
  std::deque<Result<std::string>> messageBoxAnswers;  // empty: the first button
  std::deque<Result<Json>> scriptAnswers;             // runScript; empty: null
  std::string clipboard;
  bool failClipboard = false;

  // What the program did, one line per call: "setTitle Quorvel", "minimise", ...
  std::vector<std::string> calls;
  std::vector<FileDialogOptions> dialogs;
  std::vector<MessageBoxOptions> messageBoxes;
  std::vector<std::string> scripts;
  std::vector<std::pair<std::string, Json>> emitted;  // C++ -> page
  std::vector<std::string> icons;
  std::vector<std::pair<std::string, std::string>> pageChannels;
  std::vector<AppPageSecret> appSecrets;
  WindowOptions options;
  AppMenu menu;
  std::string title;
  bool visible = false, running = false, quitRequested = false;

  // Playing the page and the user.
  bool has(const std::string& name) const;
  Result<Json> callFromPage(const std::string& name, const Json& args = Json::array());
  void emitFromPage(const std::string& event, const Json& data = Json::array());
  void pageLoaded();             // runs domReady
  bool userCloses();             // beforeClose; true when the window closed
  void chooseMenu(const std::vector<std::string>& path);  // runs the entry's action

  // WindowShell.
  void bind(const std::string& name, BoundOperation op) override;
  std::uint64_t on(const std::string& event, EventHandler handler) override;
  void off(std::uint64_t subscription) override;
  void emit(const std::string& event, const Json& data = Json::array()) override;
  // Runs startup, then returns at once (the test drives the rest); shutdown
  // runs when the window closes through userCloses() or quit().
  Status run(const WindowOptions& options, const WindowCallbacks& callbacks) override;
  void quit() override;
  void setTitle(const std::string& title) override;
  void setSize(int width, int height) override;
  Result<WindowSize> getSize() override;
  Result<WindowPosition> getPosition() override;
  Result<bool> isMaximised() override;
  Result<bool> isMinimised() override;
  void minimise() override;
  void unminimise() override;
  void maximise() override;
  void unmaximise() override;
  void toggleMaximise() override;
  void setPosition(int x, int y) override;
  void center() override;
  void show() override;
  void hide() override;
  void setMenu(const AppMenu& menu) override;
  Status setIcon(const std::string& imageBytes) override;
  Result<std::string> openFile(const FileDialogOptions& options) override;
  Result<std::string> saveFile(const FileDialogOptions& options) override;
  Result<std::string> pickFolder(const FileDialogOptions& options) override;
  Result<std::string> messageBox(const MessageBoxOptions& options) override;
  Result<std::string> clipboardGetText() override;
  Status clipboardSetText(const std::string& text) override;
  Result<std::vector<ScreenInfo>> screens() override;
  Result<Json> runScript(const std::string& js) override;
  // Recorded in `scripts` as runScript is, and as "execScript" in `calls`.
  void execScript(const std::string& js) override;
  Result<std::string> snapshot() override;
  // Recorded as (event, secret) and accepted.
  Status openPageChannel(const std::string& event, const std::string& secret) override;
  // Recorded in `appSecrets` and accepted.
  Status giveAppPageSecret(const AppPageSecret& given) override;

 private:
  Result<std::string> nextDialog(const char* kind, const FileDialogOptions& options);
  void record(std::string line);

  mutable std::mutex mu_;
  std::map<std::string, BoundOperation> ops_;
  std::map<std::uint64_t, std::pair<std::string, EventHandler>> subs_;
  std::uint64_t nextSub_ = 1;
  WindowCallbacks callbacks_;
};

// Hidden views for unit tests: records what was made and what each view was
// asked; scripts answer from a queue the test fills, and the test plays the
// page's messages.
class FakeHiddenViews : public HiddenViews {
 public:
  std::deque<Result<Json>> scriptAnswers;  // every view's runScript; empty: null
  bool failCreate = false;

  std::vector<HiddenViewOptions> made;
  std::vector<std::string> calls;  // "navigate 1 https://...", "runScript 1 ...", "close 1"

  Result<std::unique_ptr<HiddenWebView>> create(const HiddenViewOptions& options) override;
  // Delivers a message from the page of view n (1 for the first made).
  void postFromPage(std::size_t view, const std::string& text);

 private:
  friend class FakeHiddenView;
  std::mutex mu_;
};

}  // namespace quorvel
