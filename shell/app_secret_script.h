#pragma once
// The user script through which an app window's own app page acts for its
// app: it holds the app's secret and adds it to that page's requests to the
// local server's "/__quorvel__/" routes (fetch and XMLHttpRequest alike), so
// pages written without knowing of it keep working. It runs in the frames the
// window's content manager lets it into, and of those gives the secret only
// to the app's page straight under the front end: never to a frame inside
// that page, a popup, another app's page or one elsewhere.
#include <string>
#include <string_view>

namespace quorvel::webhost {

struct AppSecretPage {
  std::string serverOrigin;  // "http://127.0.0.1:<port>"
  std::string appID;
  std::string secret;
};

// The address pattern (for the content manager's allow list) of the app's pages.
std::string appSecretPagePattern(const AppSecretPage& page);
// The script, run at document start.
std::string appSecretScript(const AppSecretPage& page, std::string_view frontEndOrigin);

}  // namespace quorvel::webhost
