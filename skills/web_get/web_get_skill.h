#pragma once
// The "web-get" skill: an app page has the program fetch an address outside
// the page's own browser (action "fetch"), or fetch it and also take the page
// as a hidden web view renders it (action "webview").
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/json.h"
#include "core/skill/skill_request.h"
#include "core/skill/skill_route.h"
#include "skills/web_get/web_get_fetch.h"
#include "skills/web_get/web_get_guard.h"

namespace quorvel {

class Executor;

// The JSON body of a submission, as the lenient decoder fills it.
struct WebGetSkillRequest {
  std::string action, url, method;
  std::map<std::string, std::string> headers;
  std::string body;
  std::int64_t timeoutSeconds = 0;
  std::int64_t waitMs = 0;
};

struct NormalizedWebGetRequest {
  std::string action;  // "fetch" or "webview"
  std::string url;     // written back in standard form
  std::string method;
  std::map<std::string, std::string> headers;  // trimmed, none empty
  std::string body;                            // empty for GET and HEAD
  std::chrono::seconds timeout{20};
  std::chrono::milliseconds settle{1200};
};

// The page as the hidden view rendered it.
struct WebGetRendered {
  std::string finalURL, title, renderedHTML, text;
  OrderedJson toJson() &&;  // final_url, title, rendered_html, text
};

// Takes the rendered page at the address under the job's deadline; unset
// where no hidden views can be had.
using WebGetCapture = std::function<Result<WebGetRendered>(std::chrono::steady_clock::time_point deadline,
                                                           const std::string& url, std::chrono::milliseconds settle)>;

Result<WebGetSkillRequest> decodeWebGetRequest(const LenientObject& body);
// The first failing check, with the text shown to the page.
Result<NormalizedWebGetRequest> normalizeWebGetRequest(const WebGetSkillRequest& request);

// How a run reaches the network.
struct WebGetNetwork {
  const WebGetAddressGuard* guard = nullptr;  // null: every address let through
  Executor* lookups = nullptr;                // where names are looked up; null: here
};

// The fetch, then for "webview" the capture; the job's result object with
// every key of both, written in ascending key order.
SkillResult runWebGetSkill(const NormalizedWebGetRequest& request, const WebGetCapture& capture,
                           const WebGetNetwork& network = {});

class HiddenViews;

// The "web-get" entry of the skill route table; its captures go through the
// hidden views given (null: action "webview" fails, as no view can be had),
// and no connection reaches the program's own servers at `ownPorts`.
SkillRoute webGetRoute(HiddenViews* views, OwnServerPorts ownPorts = {});

}  // namespace quorvel
