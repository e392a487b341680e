/*
 * Sends a script to the page and turns the message that comes back into a command's result. Both
 * entry points go through runAndWait, which registers an id, has the script built around it and
 * blocks on the inbox for the answer. Without a message the wait's own error is returned; with
 * one, the page's error is checked before its fields are taken.
 */
#include "browser/page_requests.h"

#include "base/identifier.h"

namespace quorvel {
namespace {

// What a request answers when no message came in time, and before the
// page's own failure.
struct RequestTexts {
  std::string_view timedOut, failed;
};
constexpr RequestTexts kExecute{"tempo esgotado ao executar JavaScript no Navegador Interno",
                                "falha ao executar JavaScript no Navegador Interno: "};
constexpr RequestTexts kCapture{"tempo esgotado ao capturar a pagina no Navegador Interno",
                                "falha ao capturar a pagina no Navegador Interno: "};

// The request id lives exactly as long as the request.
class AwaitedRequest {
 public:
  // Registers id_ rather than id, which has already been moved from. The inbox is held by
  // reference and must outlive this object.
  AwaitedRequest(BridgeInbox& inbox, std::string id) : inbox_(inbox), id_(std::move(id)) { inbox_.await(id_); }
  ~AwaitedRequest() { inbox_.forget(id_); }
  // A copy would forget the id when destroyed, while the original still waits on it.
  AwaitedRequest(const AwaitedRequest&) = delete;
  AwaitedRequest& operator=(const AwaitedRequest&) = delete;
  const std::string& id() const { return id_; }

 private:
  BridgeInbox& inbox_;
  std::string id_;
};

Result<InternalBrowserMessage> runAndWait(const PageRequestDeps& deps, std::chrono::milliseconds limit,
                                          RequestTexts texts,
                                          const std::function<std::string(const std::string&)>& scriptFor) {
  // Registered before the script runs, so even an immediate answer finds its id awaited.
  AwaitedRequest request(*deps.inbox, deps.newRequestId());
  // Building and sending the script count against the limit: if they take 200 ms of 5 s, 4.8 s are
  // left to wait.
  const auto until = BridgeInbox::Clock::now() + limit;
  deps.runScript(scriptFor(request.id()));
  if (auto answer = deps.inbox->waitAnswer(request.id(), until)) return std::move(*answer);
  // Asked only after the wait came back empty, so an answer that did arrive is returned even if
  // the inbox has closed since.
  if (deps.inbox->closed()) return fail("Navegador Interno finalizado", ErrorKind::Closed);
  return fail(std::string(texts.timedOut), ErrorKind::Timeout);
}

// Blank text counts as no failure, but a real error keeps its outer spaces: " x " stays " x ".
std::string failureOf(const InternalBrowserMessage& m) { return std::string(trimSpace(m.error)).empty() ? "" : m.error; }

}  // namespace

Result<InternalBrowserScriptResult> scriptResultOf(const InternalBrowserMessage& m) {
  if (auto error = failureOf(m); !error.empty()) return fail(std::string(kExecute.failed) + error);
  return InternalBrowserScriptResult{
      .url = m.url, .title = m.title, .resultType = m.resultType, .resultText = m.resultText, .resultJson = m.resultJson};
}

Result<InternalBrowserCaptureResult> captureResultOf(InternalBrowserMessage m) {
  if (auto error = failureOf(m); !error.empty()) return fail(std::string(kCapture.failed) + error);
  return InternalBrowserCaptureResult{.url = std::move(m.url),
                                      .title = std::move(m.title),
                                      .source = std::move(m.source),
                                      .sourceError = std::move(m.sourceError),
                                      .renderedHtml = std::move(m.html),
                                      .text = std::move(m.text)};
}

Result<PageCaptureFields> targetedCaptureFields(std::string_view kind) {
  if (trimSpace(kind).empty()) return fail("tipo de captura obrigatório", ErrorKind::Invalid);
  return targetedPageCapture(kind);
}

Result<InternalBrowserScriptResult> executeInPage(const PageRequestDeps& deps, std::string_view script,
                                                  std::chrono::milliseconds limit) {
  // The lambda may capture by reference because runAndWait calls it before returning and does not
  // keep it.
  auto answer = runAndWait(deps, limit, kExecute, [&](const std::string& id) {
    return pageExecuteScript(deps.sendHelper(), id, script);
  });
  if (!answer) return fail(answer.error());
  return scriptResultOf(*answer);
}

Result<InternalBrowserCaptureResult> captureInPage(const PageRequestDeps& deps, PageCaptureFields fields,
                                                   std::chrono::milliseconds limit) {
  auto answer = runAndWait(deps, limit, kCapture, [&](const std::string& id) {
    return pageCaptureScript(deps.sendHelper(), id, fields);
  });
  if (!answer) return fail(answer.error());
  return captureResultOf(std::move(*answer));
}

}  // namespace quorvel
