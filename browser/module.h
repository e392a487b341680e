#pragma once
// The internal browser: the control host of a browser window process and the
// client other processes use to reach it.
#include <memory>

#include "browser/browser_client.h"
#include "core/module.h"

namespace quorvel {

struct BrowserDeps {
  // This process's client of the browser process; null: the window cannot be opened from here.
  std::shared_ptr<const InternalBrowserClient> client;
};

Module browserModule(BrowserDeps deps);

// The manager's "Navegador Interno" entry: the window opened (a browser
// process started when none answers) on whatever it shows, at its normal size.
Status openInternalBrowserWindow(const InternalBrowserClient* client);

}  // namespace quorvel
