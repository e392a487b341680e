#pragma once
// The "internal-browser" skill: an app page drives the internal browser window
// (open, navigate, reload, back, forward, run a script, capture the page,
// export calibration files, close) through the client of the process that
// owns the local server. The client lives with the browser, above this layer:
// the skill reaches it through InternalBrowserPort, which the program wires.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "core/skill/skill_request.h"
#include "core/skill/skill_route.h"

namespace quorvel {

// The JSON body of a submission; an optional number is given when present and not null.
struct InternalBrowserSkillRequest {
  std::string action, url, script;
  std::optional<std::int64_t> timeoutSeconds, waitMs;
  std::string windowState, state, estado;
  std::optional<std::int64_t> x, y;
  std::optional<std::int64_t> width, w, largura;
  std::optional<std::int64_t> height, h, altura;
};

// The window a command asks for; the position and the size count only where
// their flags are set.
struct InternalBrowserSkillWindow {
  std::string url;  // normalised; empty for none
  std::string windowState = "normal";
  int x = 0, y = 0, width = 0, height = 0;
  bool hasX = false, hasY = false, hasWidth = false, hasHeight = false;
};

struct NormalizedInternalBrowserRequest {
  std::string action;  // one of the nine action words
  std::string script;  // trimmed
  std::chrono::milliseconds timeout{20000};  // 1 s to 90 s
  std::chrono::milliseconds settle{1200};    // 0 to 15 s
  InternalBrowserSkillWindow window;
};

// What the skill needs of the internal browser: its address and window-state
// rules and one call per command of the process's client. Each command gives
// its record as JSON (its keys in the record's order), or the client's error.
class InternalBrowserPort {
 public:
  virtual ~InternalBrowserPort() = default;
  // An empty text gives "" when allowed, else its refusal.
  virtual Result<std::string> normalizeURL(std::string_view text, bool allowEmpty) const = 0;
  virtual std::string normalizeWindowState(const std::vector<std::string>& texts) const = 0;

  virtual Result<OrderedJson> open(const InternalBrowserSkillWindow& window, std::chrono::milliseconds timeout,
                                   std::chrono::milliseconds settle) = 0;
  virtual Result<OrderedJson> navigate(const InternalBrowserSkillWindow& window, std::chrono::milliseconds timeout,
                                       std::chrono::milliseconds settle) = 0;
  virtual Result<OrderedJson> reload(std::chrono::milliseconds timeout, std::chrono::milliseconds settle) = 0;
  virtual Result<OrderedJson> goBack(std::chrono::milliseconds timeout, std::chrono::milliseconds settle) = 0;
  virtual Result<OrderedJson> goForward(std::chrono::milliseconds timeout, std::chrono::milliseconds settle) = 0;
  virtual Result<OrderedJson> execute(std::string_view script, std::chrono::milliseconds timeout,
                                      std::chrono::milliseconds settle) = 0;
  virtual Result<OrderedJson> capture(std::chrono::milliseconds timeout, std::chrono::milliseconds settle) = 0;
  virtual Result<OrderedJson> exportCalibration(std::chrono::milliseconds timeout,
                                                std::chrono::milliseconds settle) = 0;
  // Ends the browser process; gives the all-empty status record.
  virtual Result<OrderedJson> close() = 0;
};

inline constexpr std::string_view kInternalBrowserUnavailable = "app indisponivel para o Navegador Interno";

Result<InternalBrowserSkillRequest> decodeInternalBrowserRequest(const LenientObject& body);
// The first failing check decides the text.
Result<NormalizedInternalBrowserRequest> normalizeInternalBrowserRequest(const InternalBrowserSkillRequest& request,
                                                                         const InternalBrowserPort& port);
// One command; the job's result object in ascending key order. A null port
// (no program to reach the browser from) fails with its text.
SkillResult runInternalBrowserSkill(const NormalizedInternalBrowserRequest& request, InternalBrowserPort* port);

// The route, which keeps the port.
SkillRoute internalBrowserRoute(std::shared_ptr<InternalBrowserPort> port);

}  // namespace quorvel
