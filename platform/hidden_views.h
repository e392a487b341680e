#pragma once
// Web views the user never sees, for rendered captures: a page loaded,
// scripts run in it, its messages received. Each view's storage is the
// profile folder given when it is made, never the program's own. The real
// one lives in shell/ (the views are the shared web host's); tests use
// FakeHiddenViews.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/json.h"

namespace quorvel {

class HiddenWebView {
 public:
  virtual ~HiddenWebView() = default;
  virtual Status navigate(const std::string& url) = 0;
  // Evaluates an async function body in the current page; its JSON value.
  virtual Result<Json> runScript(const std::string& js) = 0;
  virtual Status close() = 0;
};

struct HiddenViewOptions {
  std::filesystem::path profileDir;
  // Runs at every document start. The page posts text to the program with
  // window.chrome.webview.postMessage(text) (also window.quorvelHost.postMessage).
  std::string documentStartScript;
  std::function<void(const std::string& text)> onMessage;  // on a reader thread
  int width = 1280, height = 800;
};

class HiddenViews {
 public:
  virtual ~HiddenViews() = default;
  virtual Result<std::unique_ptr<HiddenWebView>> create(const HiddenViewOptions& options) = 0;
};

}  // namespace quorvel
