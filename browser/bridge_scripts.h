#pragma once
// The scripts the host runs in the shown page, kept as files of their own
// under browser/scripts/ and carried inside the executable. Each is one
// self-contained function: the send helper first, then its own body, with
// every outside value written in as a JSON literal.
#include <cstddef>
#include <string>
#include <string_view>

namespace quorvel {

// A captured visible text up to this many characters rides inside the
// capture message; anything longer, and every source and document, is
// uploaded.
inline constexpr std::size_t kBridgeInlineTextLimit = 131072;

// Where the page's scripts report: the host's address and the page-facing
// bridge token (never the command token, which no page may learn).
struct PageBridgeEndpoints {
  std::string controlURL;
  std::string bridgeToken;
};

// "<control>/bridge?token=..." and "<control>/capture-upload?token=...".
std::string pageBridgeURL(const PageBridgeEndpoints& endpoints);
std::string pageUploadURL(const PageBridgeEndpoints& endpoints);

// The head of every injected script: `send`, `uploadCaptureField` and
// `maybeUploadCaptureField` with the addresses and the inline limit.
std::string pageSendHelperScript(const PageBridgeEndpoints& endpoints);

// The bridge of the injection series. `noToolbar` (remote-app windows) adds
// "window.__quorvelNoToolbar = true;" before it attaches.
std::string pageBridgeScript(std::string_view sendHelper, bool noToolbar);

// Runs `script` as a global script, awaits a promise value and answers with
// a "scriptResult" message for `requestId`.
std::string pageExecuteScript(std::string_view sendHelper, std::string_view requestId, std::string_view script);

// What one capture takes from the page.
struct PageCaptureFields {
  bool source = false, html = false, text = false;
  // The rendered document stands in for a source that came back empty.
  bool htmlAsSource = false;
  bool operator==(const PageCaptureFields&) const = default;
};
// The whole capture: source (fetched again), rendered document and text.
PageCaptureFields fullPageCapture();
// A targeted capture by kind (trimmed): "source", "html", "text",
// "calibration"; any other kind takes nothing.
PageCaptureFields targetedPageCapture(std::string_view kind);

// Captures `fields` and answers with a "capture" message for `requestId`,
// the large fields uploaded first.
std::string pageCaptureScript(std::string_view sendHelper, std::string_view requestId, PageCaptureFields fields);

}  // namespace quorvel
