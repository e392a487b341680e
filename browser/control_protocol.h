#pragma once
// What travels between the internal browser's client and the host of a
// browser window process: the command request and reply with their records,
// the window options of a command, and the two rules every side shares (the
// address rule and the window-state rule). Pure values: no I/O here.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace quorvel {

inline constexpr std::string_view kInvalidBrowserAction = "acao do Navegador Interno invalida";

struct InternalBrowserStatus {
  bool open = false;
  std::string url, title;
  std::string windowState;  // "normal", "maximized", "minimized"; empty in an all-zero status
  int x = 0, y = 0, width = 0, height = 0;
};

struct InternalBrowserScriptResult {
  std::string url, title, resultType, resultText, resultJson;
};

struct InternalBrowserCaptureResult {
  std::string url, title, source, sourceError, renderedHtml, text;
};

struct InternalBrowserCalibrationResult {
  std::string folder, sourceFile, textFile, sourcePath, textPath, url, title;
};

struct InternalBrowserArtifactResult {
  std::string kind, label, content, savedPath, url, title;
};

// The command as it travels; a sender leaves out every empty value but
// `waitMs`, which goes whenever it is set, 0 included.
struct InternalBrowserRemoteRequest {
  std::string action, artifactKind, url, script;
  std::int64_t timeoutMs = 0;
  std::optional<std::int64_t> waitMs;
  std::string windowState;
  int x = 0, y = 0, width = 0, height = 0;
  bool hasX = false, hasY = false, hasWidth = false, hasHeight = false;
};

struct InternalBrowserRemoteResponse {
  bool ok = false;
  std::string error;
  InternalBrowserStatus status;
  std::optional<InternalBrowserScriptResult> execution;
  std::optional<InternalBrowserArtifactResult> artifact;
  std::optional<InternalBrowserCaptureResult> capture;
  std::optional<InternalBrowserCalibrationResult> calibration;
};

// The window request of an open or navigate command; the position applies
// only when both of its flags are set, the size likewise.
struct InternalBrowserWindowOptions {
  std::string url;
  std::string windowState = "normal";  // already normalised
  int x = 0, y = 0, width = 0, height = 0;
  bool hasX = false, hasY = false, hasWidth = false, hasHeight = false;
};

OrderedJson toJson(const InternalBrowserStatus& s);
OrderedJson toJson(const InternalBrowserScriptResult& r);
OrderedJson toJson(const InternalBrowserCaptureResult& r);
OrderedJson toJson(const InternalBrowserCalibrationResult& r);
OrderedJson toJson(const InternalBrowserArtifactResult& r);
OrderedJson toJson(const InternalBrowserRemoteRequest& r);
OrderedJson toJson(const InternalBrowserRemoteResponse& r);

// The request as a sender writes it: compact JSON, no final line feed.
std::string encodeRemoteRequest(const InternalBrowserRemoteRequest& r);
// The first JSON value of the body (what follows it is ignored), keys in any
// letter case, unknown keys ignored; a value of the wrong type fails.
Result<InternalBrowserRemoteRequest> decodeRemoteRequest(std::string_view body);

// The reply as the host answers it: one JSON object and a line feed.
std::string encodeRemoteResponse(const InternalBrowserRemoteResponse& r);
// The same text; a capture's texts move into it instead of being copied.
std::string encodeRemoteResponse(InternalBrowserRemoteResponse&& r);
Result<InternalBrowserRemoteResponse> decodeRemoteResponse(std::string_view body);

// The launch-state record: where the newest browser process of the data
// root listens and the token its command route wants.
struct InternalBrowserLaunchState {
  std::int64_t pid = 0;
  std::string controlURL, token;
  // A pid above 0 and both texts not blank.
  bool valid() const;
};
// One compact object: `pid`, `control_url`, `token`, in that order.
std::string encodeLaunchState(const InternalBrowserLaunchState& s);
Result<InternalBrowserLaunchState> decodeLaunchState(std::string_view text);

// A message a page script sends (camelCase keys); a missing key is empty.
struct InternalBrowserMessage {
  std::string kind, requestId, action, targetUrl, url, title, source, html, text, error, resultType, resultText,
      resultJson, sourceError;
  // Page reports: the document's own id (one per document the bridge
  // attached to) and whether the document had loaded.
  std::string document;
  bool loaded = false;
  // Pieces of a capture field ("capturePiece"), read in the same pass.
  std::string field, data;
  std::optional<std::size_t> index, count;
  // Load failures: the number of the navigation the window had last been asked for.
  std::optional<std::uint64_t> navigation;
};
// One JSON object whose known keys hold texts (or null, `loaded` a
// boolean); anything else fails.
Result<InternalBrowserMessage> decodePageMessage(std::string_view text);

// What a command asks for, derived as the host reads it.
InternalBrowserWindowOptions windowOptionsOf(const InternalBrowserRemoteRequest& r);
// `timeout_ms` when above 0, else 20 seconds.
std::chrono::milliseconds commandTimeLimit(const InternalBrowserRemoteRequest& r);
// `wait_ms` when sent (0 when negative), else 0 for "status" and "close" and
// 1.2 seconds for every other action.
std::chrono::milliseconds commandSettleTime(const InternalBrowserRemoteRequest& r);

// Trimmed; "about:blank" in any case; "https://" put before a text without
// "://"; only http and https with a host; the address in its standard form.
// An empty text gives "" when allowEmpty, else an error.
Result<std::string> normalizeInternalBrowserURL(std::string_view text, bool allowEmpty);
// The first text that names a state decides; none gives "normal".
std::string normalizeInternalBrowserWindowState(const std::vector<std::string>& texts);

}  // namespace quorvel
