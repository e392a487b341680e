/*
 * Builds the JavaScript texts that the host runs in the page. Markers in the embedded script files
 * are replaced with JSON literals, numbers or short code, then the body is wrapped together with
 * the send helper in one function. The helper is built first from the endpoints and handed as text
 * to the three other builders, which fill in only their own body.
 */
#include "browser/bridge_scripts.h"

#include <cassert>
#include <map>
#include <optional>

#include "base/identifier.h"
#include "base/json.h"
#include "base/resources.h"
#include "base/url.h"

namespace quorvel {
namespace {

// A JSON string doubles as a JavaScript string literal; quotes and line breaks in the value come
// out escaped and do not end it early.
std::string literal(std::string_view text) { return dumpJson(Json(std::string(text))); }

std::string_view scriptFile(std::string_view name) {
  auto text = embeddedResource(std::string("browser/scripts/") + std::string(name));
  assert(text && "page script missing from the embedded resources");
  // With asserts compiled out, a missing resource becomes an empty script.
  return text ? *text : std::string_view();
}

// Fills every "__QUORVEL_NAME__" of a script in one pass, so that a value
// that happens to contain a marker is never filled in again.
std::string fillIn(std::string_view script, const std::map<std::string, std::string, std::less<>>& values) {
  std::string out;
  out.reserve(script.size());
  constexpr std::string_view kMark = "__QUORVEL_";
  std::size_t at = 0;
  while (at < script.size()) {
    std::size_t mark = script.find(kMark, at);
    if (mark == std::string_view::npos) break;
    // The name ends at the next double underscore, so it may hold single ones: REQUEST_ID works,
    // while A__B would be cut to A. A marker with no end leaves the loop and stays as plain text.
    std::size_t end = script.find("__", mark + kMark.size());
    if (end == std::string_view::npos) break;
    std::string_view name = script.substr(mark + kMark.size(), end - mark - kMark.size());
    auto value = values.find(name);
    out.append(script.substr(at, mark - at));
    if (value == values.end()) {
      assert(false && "page script names a value nobody fills in");
      out.append(script.substr(mark, end + 2 - mark));
    } else {
      out.append(value->second);
    }
    at = end + 2;
  }
  out.append(script.substr(at));
  return out;
}

std::string wrapped(std::string_view sendHelper, std::string body) {
  // Helper and body share one function scope, so the body sees the helper's declarations without
  // their becoming globals of the page.
  std::string out = "(function () {\n  'use strict';\n";
  out += sendHelper;
  out += body;
  out += "})();\n";
  return out;
}

std::string withoutFinalSlash(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

}  // namespace

std::string pageBridgeURL(const PageBridgeEndpoints& e) {
  // Escaping keeps characters such as & or + in the token from being read as query syntax.
  return withoutFinalSlash(e.controlURL) + "/bridge?token=" + queryEscape(e.bridgeToken);
}

std::string pageUploadURL(const PageBridgeEndpoints& e) {
  return withoutFinalSlash(e.controlURL) + "/capture-upload?token=" + queryEscape(e.bridgeToken);
}

std::string pageSendHelperScript(const PageBridgeEndpoints& e) {
  return fillIn(scriptFile("send_helper.js"), {{"BRIDGE_URL", literal(pageBridgeURL(e))},
                                               {"UPLOAD_URL", literal(pageUploadURL(e))},
                                               {"BRIDGE_TOKEN", literal(e.bridgeToken)},
                                               {"INLINE_LIMIT", std::to_string(kBridgeInlineTextLimit)}});
}

std::string pageBridgeScript(std::string_view sendHelper, bool noToolbar) {
  // This marker is filled with code rather than a literal; without the flag it simply disappears.
  return wrapped(sendHelper,
                 fillIn(scriptFile("bridge.js"), {{"NO_TOOLBAR", noToolbar ? "window.__quorvelNoToolbar = true;" : ""}}));
}

std::string pageExecuteScript(std::string_view sendHelper, std::string_view requestId, std::string_view script) {
  return wrapped(sendHelper,
                 fillIn(scriptFile("execute.js"), {{"REQUEST_ID", literal(requestId)}, {"SCRIPT", literal(script)}}));
}

PageCaptureFields fullPageCapture() { return {.source = true, .html = true, .text = true}; }

PageCaptureFields targetedPageCapture(std::string_view kind) {
  kind = trimSpace(kind);
  if (kind == "source") return {.source = true};
  if (kind == "html") return {.html = true};
  if (kind == "text") return {.text = true};
  // The only kind that sets several fields; html itself stays off.
  if (kind == "calibration") return {.source = true, .text = true, .htmlAsSource = true};
  return {};
}

std::string pageCaptureScript(std::string_view sendHelper, std::string_view requestId, PageCaptureFields f) {
  OrderedJson wants = {{"source", f.source}, {"html", f.html}, {"text", f.text}, {"htmlAsSource", f.htmlAsSource}};
  return wrapped(sendHelper, fillIn(scriptFile("capture.js"),
                                    {{"REQUEST_ID", literal(requestId)}, {"CAPTURE_FIELDS", dumpJson(wants)}}));
}

}  // namespace quorvel
