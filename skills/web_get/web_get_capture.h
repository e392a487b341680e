#pragma once
// The rendered half of the web get skill: the address loaded in a hidden view
// of the web host, a wait until the page has been quiet for the settle time,
// then its address, title, HTML and visible text as the page reports them.
#include <chrono>
#include <filesystem>
#include <string>

#include "base/error.h"
#include "platform/hidden_views.h"
#include "skills/web_get/web_get_skill.h"

namespace quorvel {

class Executor;

struct WebGetCaptureOptions {
  // Reaching the web host: about 12 s in all.
  int hostAttempts = 80;
  std::chrono::milliseconds hostRetry{150};
  std::chrono::milliseconds snapshotWait{6000};
  // The settle wait's bound when the job has more time left than this.
  std::chrono::milliseconds settleBound{18000};
};

// The time left when it is under the bound, else the bound; nothing once the
// deadline has passed.
std::chrono::milliseconds webGetSettleLimit(std::chrono::steady_clock::duration left,
                                            std::chrono::milliseconds bound = std::chrono::seconds(18));

// "quorvel-webget" in the user's own cache folder ($XDG_CACHE_HOME, else
// ~/.cache); shared by every capture, created on demand and kept.
Result<std::filesystem::path> webGetProfileDir();

// The page script that reports every change of the page, and the one that
// takes the snapshot of the capture id.
std::string webGetBridgeScript();
std::string webGetSnapshotScript(const std::string& captureId);

// Ends by the deadline whatever the page: the view's calls run on `worker`,
// which closes the view once they return.
Result<WebGetRendered> captureWebGetWithWebView(HiddenViews& views, Executor& worker,
                                                const std::filesystem::path& profileDir,
                                                std::chrono::steady_clock::time_point deadline, const std::string& url,
                                                std::chrono::milliseconds settle,
                                                const WebGetCaptureOptions& options = {});

}  // namespace quorvel
