#pragma once
// The requests that run a script in the page and wait for its message:
// "execute" and the captures. The host waits for a stable page first (when
// a settle time is given) and then hands over here; what the answer becomes
// is decided by the pure functions below.
#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "browser/bridge_inbox.h"
#include "browser/bridge_scripts.h"
#include "browser/control_protocol.h"

namespace quorvel {

// A "scriptResult" message as the command's result: a failure when its
// trimmed `error` is not empty, else its fields unchanged.
Result<InternalBrowserScriptResult> scriptResultOf(const InternalBrowserMessage& message);
// A "capture" message (its uploads already merged) as the command's result;
// its megabytes move rather than copy.
Result<InternalBrowserCaptureResult> captureResultOf(InternalBrowserMessage message);
// The fields a targeted capture takes; an empty kind fails at once.
Result<PageCaptureFields> targetedCaptureFields(std::string_view kind);

struct PageRequestDeps {
  BridgeInbox* inbox = nullptr;
  // A fresh request id (the job-id generator).
  std::function<std::string()> newRequestId;
  // The send helper with this host's addresses.
  std::function<std::string()> sendHelper;
  // Runs a script in the window's page without waiting for it.
  std::function<void(const std::string&)> runScript;
};

// Registers a request id, runs the script and waits `limit` (a fresh wait
// of the whole limit) for its answer; the id and its uploads go on every
// way out.
Result<InternalBrowserScriptResult> executeInPage(const PageRequestDeps& deps, std::string_view script,
                                                  std::chrono::milliseconds limit);
Result<InternalBrowserCaptureResult> captureInPage(const PageRequestDeps& deps, PageCaptureFields fields,
                                                   std::chrono::milliseconds limit);

}  // namespace quorvel
