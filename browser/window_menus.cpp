/*
 * Builds the browser window's menu bar and runs what is chosen from it. One table feeds both the
 * application menu and the lookup from command id to action word, so either route yields the same
 * words. The runner turns a word into one call on the host, and reports a failed result
 * afterwards.
 */
#include "browser/window_menus.h"

#include <array>
#include <string>

namespace quorvel {
namespace {

using namespace std::chrono_literals;

// Rows of one menu must stand together, since browserAppMenu opens a new submenu whenever the menu
// name changes. Ids must differ, because the first match wins. A new action word also needs a
// branch in runBrowserMenuAction or a row in kArtifactActions.
constexpr std::array<BrowserMenuEntry, 7> kEntries{{
    {"Arquivo", "Voltar", 101, "back"},
    {"Arquivo", "Avançar", 102, "forward"},
    {"Arquivo", "Recarregar", 103, "reload"},
    {"Sistema", "Ver código-fonte", 202, "export-source"},
    {"Sistema", "Ver código-fonte compilado", 203, "export-html"},
    {"Sistema", "Ver texto da página", 204, "export-text"},
    {"Sistema", "Dados para calibração", 201, "calibration"},
}};

// The artifact actions: the progress line shown before the capture and the kind captured.
struct ArtifactAction {
  std::string_view action, progress, kind;
};
// The action words must match those in kEntries exactly; the runner finds the row by comparing
// them.
constexpr std::array<ArtifactAction, 3> kArtifactActions{{
    {"export-source", "Obtendo código-fonte da página...", "source"},
    {"export-html", "Obtendo código-fonte compilado da página...", "html"},
    {"export-text", "Obtendo texto da página...", "text"},
}};

constexpr auto kMenuTimeLimit = 20s;
constexpr auto kMenuNavigationSettle = 1200ms;

void report(const std::function<void(std::string_view)>& sink, std::string_view text) {
  // Calling an empty std::function throws, so a report without a sink is dropped.
  if (sink) sink(text);
}

}  // namespace

std::span<const BrowserMenuEntry> browserMenuEntries() { return kEntries; }

AppMenu browserAppMenu(std::function<void(std::string_view action)> choose) {
  AppMenu bar;
  for (const auto& entry : kEntries) {
    // Only the last submenu is compared: the first three rows fill "Arquivo", and the fourth opens
    // "Sistema".
    if (bar.empty() || bar.back().label != entry.menu) {
      MenuItem submenu;
      submenu.label = entry.menu;
      bar.push_back(std::move(submenu));
    }
    MenuItem item;
    item.label = entry.label;
    // The item keeps its own copy of the callback and a view of a string literal, so it can
    // outlive this call.
    item.action = [choose, action = entry.action] {
      if (choose) choose(action);
    };
    bar.back().items.push_back(std::move(item));
  }
  return bar;
}

std::optional<std::string_view> dispatchMenuCommand(std::uint64_t commandParam) {
  // For example 0x000100CA is cut to 0x00CA, which is 202 and gives "export-source".
  const auto id = static_cast<std::uint16_t>(commandParam & 0xFFFF);
  for (const auto& entry : kEntries)
    if (entry.commandId == id) return entry.action;
  return std::nullopt;
}

void runBrowserMenuAction(std::string_view action, BrowserMenuHost* host, const BrowserMenuReports& reports) {
  if (!host) {
    report(reports.notice, kBrowserNotReady);
    return;
  }
  Status done;
  if (action == "back") {
    done = host->goBack(kMenuTimeLimit, kMenuNavigationSettle);
  } else if (action == "forward") {
    done = host->goForward(kMenuTimeLimit, kMenuNavigationSettle);
  } else if (action == "reload") {
    done = host->reload(kMenuTimeLimit, kMenuNavigationSettle);
  } else if (action == "calibration") {
    report(reports.feedback, "Gerando dados para calibração...");
    done = host->exportCalibration(kMenuTimeLimit, 0ms);
  } else {
    const ArtifactAction* artifact = nullptr;
    for (const auto& a : kArtifactActions)
      if (a.action == action) artifact = &a;
    // An unknown word leaves before any progress or failure is reported.
    if (!artifact) return;
    report(reports.feedback, artifact->progress);
    done = host->exportPageArtifact(artifact->kind);
  }
  // Each path that gets here has set the status from a host call.
  if (!done) report(reports.feedback, "Falha: " + done.error().text());
}

}  // namespace quorvel
