// An app window's app secret: the user script that hands it to the app's own
// page (shell/app_secret_script.h), one per window content manager, in every
// frame the allow list admits, which the script narrows to that one page.
#include "base/identifier.h"
#include "shell/app_secret_script.h"
#include "shell/host_windows.h"
#include "shell/page_bridge.h"

namespace quorvel::webhost {
namespace {

using S = Shape;

const std::initializer_list<Field> kFields = {
    {"server", S::string, true}, {"app", S::string, true}, {"secret", S::string, true}};

}  // namespace

bool giveAppSecret(Win* w, const Message& request) {
  if (!checkFields(request, kFields)) return false;
  AppSecretPage page{textField(request, "server"), textField(request, "app"), textField(request, "secret")};
  // Only the local server's own address and a plain app id go into the allow list.
  if (!page.serverOrigin.starts_with("http://127.0.0.1:") || !validateAppID(page.appID) || page.secret.empty())
    return false;
  if (w->appSecretScript) webkit_user_content_manager_remove_script(w->ucm, w->appSecretScript);
  const std::string source = appSecretScript(page, kFrontEndOrigin);
  const std::string pattern = appSecretPagePattern(page);
  const gchar* allow[] = {pattern.c_str(), nullptr};
  WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(w->ucm, script);
  // The content manager holds it from here on.
  webkit_user_script_unref(script);
  w->appSecretScript = script;
  return true;
}

const std::vector<Operation>& appSecretOperations() {
  static const std::vector<Operation> ops = {
      {"appSecret", Needs::window, kFields,
       [](const Call& call) -> Answer {
         if (!giveAppSecret(call.window, call.args)) return fail("chave do app inválida para a janela");
         return Json(true);
       }},
  };
  return ops;
}

}  // namespace quorvel::webhost
