#include "browser/module.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "browser/control_protocol.h"
#include "browser/runtime_host.h"
#include "browser/window_menus.h"

namespace quorvel {
namespace {

// The process's one host, from its start in an address mode to the stop.
// The front end may report ready before the host exists (start-up makes
// the host while the page loads): that first report is kept for it.
class BrowserProcess {
 public:
  explicit BrowserProcess(BrowserDeps deps) : deps_(std::move(deps)) {}

  Result<std::string> openAddressWindow(std::string_view url) {
    auto address = normalizeInternalBrowserURL(url, true);
    if (!address) return fail(address.error());
    WindowShell* shell = deps_.shell ? deps_.shell() : nullptr;
    if (!shell) return fail("contexto indisponivel para o Navegador Interno");
    // A repair of the catalogue runs the start-up's second half again: the
    // process keeps the one host it has.
    std::lock_guard opening(openMu_);
    if (current()) return *address;
    InternalBrowserHostDeps hostDeps;
    hostDeps.shell = deps_.shell;
    hostDeps.pid = deps_.pid;
    hostDeps.remoteApp = deps_.launchMode && deps_.launchMode() == LaunchMode::RemoteApp;
    hostDeps.startTask = deps_.startTask;
    auto host = std::make_shared<InternalBrowserHost>(std::move(hostDeps));
    if (auto s = host->start(); !s) return fail(s.error());
    std::optional<std::string> early;
    {
      std::lock_guard lock(mu_);
      if (stopped_) {
        host->stop();
        return fail("Navegador Interno finalizado");
      }
      host_ = host;
      early = std::exchange(earlyReady_, std::nullopt);
    }
    if (early) host->handleFrontendReady(*early);
    return *address;
  }

  void frontendReady(const std::string& text) {
    std::shared_ptr<InternalBrowserHost> host;
    {
      std::lock_guard lock(mu_);
      host = host_;
      if (!host && !stopped_ && !earlyReady_) earlyReady_ = text;
    }
    if (host) host->handleFrontendReady(text);
  }

  // A menu entry chosen, on a task of its own; the window's bar is there
  // before the host has started.
  void menuAction(std::string_view action) {
    if (auto host = current()) return host->runMenuAction(action);
    WindowShell* shell = deps_.shell ? deps_.shell() : nullptr;
    runBrowserMenuAction(action, nullptr,
                         {.notice = [shell](std::string_view text) { sendInternalBrowserNotice(shell, text); }, .feedback = {}});
  }

  void bridgeEvent(const std::string& text) {
    if (auto host = current()) host->handleBridgeRaw(text);
  }

  void stop() {
    std::shared_ptr<InternalBrowserHost> host;
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
      host = std::exchange(host_, nullptr);
    }
    if (host) host->stop();
  }

 private:
  std::shared_ptr<InternalBrowserHost> current() {
    std::lock_guard lock(mu_);
    return host_;
  }

  BrowserDeps deps_;
  std::mutex openMu_;  // one start at a time
  std::mutex mu_;
  std::shared_ptr<InternalBrowserHost> host_;
  std::optional<std::string> earlyReady_;
  bool stopped_ = false;
};

}  // namespace

Status openInternalBrowserWindow(const InternalBrowserClient* client) {
  using namespace std::chrono_literals;
  if (!client) return fail(std::string(kBrowserClientNoApp));
  auto opened = client->open(InternalBrowserWindowOptions{}, 20s, 0ms);
  if (!opened) return fail(opened.error());
  return ok();
}

Module browserModule(BrowserDeps deps) {
  auto client = deps.client;
  auto process = std::make_shared<BrowserProcess>(std::move(deps));
  Module m;
  m.name = "browser";
  m.operations = {
      fn("InternalBrowserBridgeEvent", [process](std::string text) { process->bridgeEvent(text); }),
      fn("InternalBrowserFrontendReady", [process](std::string text) { process->frontendReady(text); }),
      fn("OpenInternalBrowserWindow", [client]() { return openInternalBrowserWindow(client.get()); }),
  };
  m.addressWindow.open = [process](std::string_view url) { return process->openAddressWindow(url); };
  m.addressWindow.menu = [process] {
    return browserAppMenu([process](std::string_view action) { process->menuAction(action); });
  };
  m.stop = [process](std::string_view) { process->stop(); };
  return m;
}

}  // namespace quorvel
