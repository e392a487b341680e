#pragma once
// The browser window's menu bar: "Arquivo" (back, forward, reload) and
// "Sistema" (the page's source, rendered source and text, and the calibration
// files), the window command ids of its entries, and what choosing one does on
// the host of the same process.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

#include "base/error.h"
#include "platform/window_shell.h"

namespace quorvel {

struct BrowserMenuEntry {
  std::string_view menu;    // "Arquivo" or "Sistema"
  std::string_view label;
  std::uint16_t commandId;  // the entry's id in a window command
  std::string_view action;  // the action word the entry runs
};

// Every entry, in menu order; no entry has a keyboard accelerator.
std::span<const BrowserMenuEntry> browserMenuEntries();

// The application menu of the window: the two submenus, each plain entry
// handing its action word to `choose` (which the shell runs as a task).
AppMenu browserAppMenu(std::function<void(std::string_view action)> choose);

// The action word of a window command: only the low word counts (the high word
// carries a notification code); none for any other id, which goes on to the
// window's previous handler unchanged.
std::optional<std::string_view> dispatchMenuCommand(std::uint64_t commandParam);

inline constexpr std::string_view kBrowserNotReady = "Navegador Interno ainda não está pronto.";

// What a menu action drives: the browser host of this process.
class BrowserMenuHost {
 public:
  virtual ~BrowserMenuHost() = default;
  virtual Status goBack(std::chrono::milliseconds timeout, std::chrono::milliseconds settle) = 0;
  virtual Status goForward(std::chrono::milliseconds timeout, std::chrono::milliseconds settle) = 0;
  virtual Status reload(std::chrono::milliseconds timeout, std::chrono::milliseconds settle) = 0;
  virtual Status exportCalibration(std::chrono::milliseconds timeout, std::chrono::milliseconds settle) = 0;
  // "source", "html" or "text": captured, saved and shown.
  virtual Status exportPageArtifact(std::string_view kind) = 0;
};

struct BrowserMenuReports {
  // The front end's notice line only.
  std::function<void(std::string_view)> notice;
  // Progress and failure: the front end's notice and the in-page notice.
  std::function<void(std::string_view)> feedback;
};

// Runs one menu action; without a host (the window's own bar can be used
// before the host has started) only says the browser is not ready. A failure
// is reported as "Falha: " and its text; an unknown word does nothing.
void runBrowserMenuAction(std::string_view action, BrowserMenuHost* host, const BrowserMenuReports& reports);

}  // namespace quorvel
