/*
 * Builds the JavaScript text that shows a brief toast or an artifact dialog inside the current
 * page. Each template has its marks filled with JSON string literals and the shared style helper
 * put in front. The result uses return at its top level, so it has to run as the body of a
 * function. A document without a body makes either script return "no-body" before it adds
 * anything. Fixed element ids let a later run find what an earlier one left: the toast is reused,
 * the dialog is closed and built anew.
 */
#include "browser/page_notices.h"

#include "base/identifier.h"
#include "base/json.h"

namespace quorvel {
namespace {

// A JSON string is also a JavaScript string literal, with its quotes included, so the marks stand
// bare in the templates. Quotes, backslashes and line feeds come out escaped; pasted in raw, they
// would end the literal and break the script.
std::string literal(std::string_view text) { return dumpJson(OrderedJson(std::string(text))); }

// Both scripts add their style element once per page.
constexpr std::string_view kStyleHelper = R"JS(
const addStyleOnce = (id, css) => {
  if (document.getElementById(id)) return;
  const style = document.createElement("style");
  style.id = id;
  style.textContent = css;
  (document.head || document.documentElement).appendChild(style);
};
)JS";

// The timer is kept on window so that the next run can cancel it. With notices at 0 and 3000 ms,
// the first timer would otherwise remove the shared toast at 3600, only 600 ms into the second
// message; cancelled, it lets the toast stay until 6600. The message is set through textContent,
// so markup in it shows as plain text.
constexpr std::string_view kNoticeScript = R"JS(
const message = __MESSAGE__;
if (!document.body) return "no-body";
const styleId = "__quorvel_internal_browser_notice_style", toastId = "__quorvel_internal_browser_notice";
addStyleOnce(styleId, "#" + toastId + "{position:fixed;right:24px;bottom:24px;max-width:min(460px,calc(100vw - 32px));" +
    "box-sizing:border-box;padding:12px 16px;border-radius:10px;background:rgba(17,24,39,.92);color:#f9fafb;" +
    "font:600 14px/1.4 system-ui,sans-serif;white-space:pre-wrap;overflow-wrap:anywhere;" +
    "box-shadow:0 8px 24px rgba(0,0,0,.3);z-index:2147483647;pointer-events:none}" +
    "@media (max-width:720px){#" + toastId + "{left:16px;right:16px;max-width:none}}");
let toast = document.getElementById(toastId);
if (!toast) {
  toast = document.createElement("div");
  toast.id = toastId;
  toast.setAttribute("role", "status");
  document.body.appendChild(toast);
}
toast.textContent = message;
clearTimeout(window.__quorvelInternalBrowserNoticeTimer);
window.__quorvelInternalBrowserNoticeTimer = setTimeout(() => toast.remove(), 3600);
return "ok";
)JS";

// An old dialog is closed through the function stored on its overlay, because removing the element
// alone would leave its Escape listener on the document. That listener is added for the capture
// phase, and its removal must pass the same true to match. A click closes the dialog only when it
// lands on the overlay itself, not on the card inside it. Copying falls back to selecting the text
// area and execCommand when the clipboard API is absent or refuses. The caret goes to 0 so that
// long content opens at its top.
constexpr std::string_view kDialogScript = R"JS(
const title = __TITLE__, content = __CONTENT__, savedPath = __PATH__;
if (!document.body) return "no-body";
const styleId = "__quorvel_internal_browser_artifact_style", dialogId = "__quorvel_internal_browser_artifact";
addStyleOnce(styleId, "#" + dialogId + "{position:fixed;inset:0;z-index:2147483647;display:flex;align-items:center;" +
    "justify-content:center;padding:24px;box-sizing:border-box;background:rgba(15,23,42,.55);backdrop-filter:blur(4px)}" +
    "#" + dialogId + " .qv-card{display:flex;flex-direction:column;gap:12px;width:min(960px,100%);max-height:100%;" +
    "box-sizing:border-box;padding:20px;border-radius:12px;background:#fff;color:#111827;" +
    "font:14px/1.4 system-ui,sans-serif;box-shadow:0 16px 48px rgba(0,0,0,.35)}" +
    "#" + dialogId + " h2{margin:0;font-size:18px}" +
    "#" + dialogId + " .qv-path{margin:0;color:#4b5563;overflow-wrap:anywhere}" +
    "#" + dialogId + " .qv-actions{display:flex;gap:8px;justify-content:flex-end}" +
    "#" + dialogId + " button{padding:6px 14px;border-radius:8px;border:1px solid #cbd5e1;background:#f8fafc;" +
    "font:inherit;cursor:pointer}" +
    "#" + dialogId + " textarea{min-height:360px;resize:vertical;white-space:pre;overflow:auto;" +
    "font:13px/1.4 ui-monospace,monospace;box-sizing:border-box;width:100%}");
const old = document.getElementById(dialogId);
if (old) {
  if (old.__quorvelClose) old.__quorvelClose();
  else old.remove();
}
const overlay = document.createElement("div");
overlay.id = dialogId;
const card = document.createElement("div");
card.className = "qv-card";
card.setAttribute("role", "dialog");
card.setAttribute("aria-modal", "true");
const heading = document.createElement("h2");
heading.textContent = title || "Conteúdo da página";
card.setAttribute("aria-label", heading.textContent);
card.appendChild(heading);
if (savedPath) {
  const path = document.createElement("p");
  path.className = "qv-path";
  path.textContent = "Salvo em: " + savedPath;
  card.appendChild(path);
}
const actions = document.createElement("div");
actions.className = "qv-actions";
const copy = document.createElement("button");
copy.type = "button";
copy.textContent = "Copiar conteúdo";
const close = document.createElement("button");
close.type = "button";
close.textContent = "Fechar";
actions.append(copy, close);
card.appendChild(actions);
const area = document.createElement("textarea");
area.readOnly = true;
area.spellcheck = false;
area.wrap = "off";
area.value = content;
card.appendChild(area);
overlay.appendChild(card);
const onKey = (event) => { if (event.key === "Escape") closeDialog(); };
function closeDialog() {
  document.removeEventListener("keydown", onKey, true);
  overlay.remove();
}
overlay.__quorvelClose = closeDialog;
document.addEventListener("keydown", onKey, true);
overlay.addEventListener("click", (event) => { if (event.target === overlay) closeDialog(); });
close.addEventListener("click", closeDialog);
copy.addEventListener("click", async () => {
  let copied = false;
  try {
    if (navigator.clipboard && navigator.clipboard.writeText) {
      await navigator.clipboard.writeText(area.value);
      copied = true;
    }
  } catch (e) {}
  if (!copied) {
    area.focus();
    area.select();
    try { document.execCommand("copy"); } catch (e) {}
  }
  copy.textContent = "Conteúdo copiado";
  setTimeout(() => { copy.textContent = "Copiar conteúdo"; }, 1400);
});
document.body.appendChild(overlay);
area.focus();
area.setSelectionRange(0, 0);
area.scrollTop = 0;
return "ok";
)JS";

// The helper goes first because it is a const, which the template could not use before its
// declaration. A mark is replaced once, at its first occurrence in the whole text, values already
// filled in included, so the order of the list matters. A mark that is not found is passed over.
std::string fill(std::string_view script, std::initializer_list<std::pair<std::string_view, std::string>> values) {
  std::string out = std::string(kStyleHelper) + std::string(script);
  for (const auto& [mark, value] : values) {
    const auto at = out.find(mark);
    if (at != std::string::npos) out.replace(at, mark.size(), value);
  }
  return out;
}

}  // namespace

std::string transientNoticeScript(std::string_view message) {
  return fill(kNoticeScript, {{"__MESSAGE__", literal(trimSpace(message))}});
}

// Trimming only narrows the views, and the dialog's text can so differ from a saved file that
// keeps its outer blanks. A blank title falls back to the script's own heading, and a blank path
// leaves out the "Salvo em" line. If the content holds "__TITLE__", the search still meets the
// template's mark first, since the title is declared before the content.
Result<std::string> artifactDialogScript(std::string_view title, std::string_view content, std::string_view savedPath) {
  title = trimSpace(title), content = trimSpace(content), savedPath = trimSpace(savedPath);
  if (content.empty()) return fail("conteúdo vazio para exibição");
  // Filled from the last mark to the first: a value that happens to hold a
  // mark's name then lies after every mark still to be filled.
  return fill(kDialogScript,
              {{"__PATH__", literal(savedPath)}, {"__CONTENT__", literal(content)}, {"__TITLE__", literal(title)}});
}

}  // namespace quorvel
