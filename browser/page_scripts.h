#pragma once
// The scripts the host runs in the window's page: the bridge that reports
// what the page shows, and the one-line steps of navigation. Built as text
// with every outside value written as a JSON literal.
#include <string>
#include <string_view>

namespace quorvel {

// The inline limit of a captured text: longer texts are uploaded.
inline constexpr std::size_t kInlineCaptureLimit = 131072;

// The head of every injected script: the bridge and upload addresses (with
// the page-facing token) and `send(payload)`, which hands a message to the
// host by the window's own event function where the page has it, else by a
// beacon or a plain POST to the bridge route.
std::string bridgeSendHelperJS(std::string_view controlURL, std::string_view bridgeToken);
// The bridge: attaches once per page (reports on load, title changes and
// history steps, each only when something changed) and, run into a page
// that carries it already, sends one page report.
std::string bridgeScriptJS(std::string_view sendHelper, bool noToolbar);

std::string replaceLocationJS(std::string_view url);

}  // namespace quorvel
