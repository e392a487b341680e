#pragma once
// Which app a request to a route that acts for an app acts for. Every app
// shares the local server's origin, so neither the Origin nor a name the
// request gives tells one app's page from another's: the app is the one whose
// secret the request carries, and a request that names any other app (by its
// path, `app_id`, X-Quorvel-App-ID or the Referer) is refused. Without a
// secret only a site bound to its apps (a remote app, a data server) acts,
// for the app it names among its own.
#include <string>
#include <string_view>
#include <vector>

#include "base/http_message.h"
#include "core/server/app_secrets.h"
#include "core/server/page_origin.h"

namespace quorvel {

struct ActingApp {
  std::string appID;  // empty when refused
  int status = 0;     // the refusal's status
  std::string refusal;
  bool admitted() const { return !appID.empty(); }
};

// The valid app ids the request names outside its path: the query's
// `app_id`, the header X-Quorvel-App-ID and the Referer's "/apps/" path.
std::vector<std::string> appsNamedBy(const HttpRequest& req);

// `pathApp`: the app the route's own path names (empty when it names none);
// `unidentified`: the 400 text of a bound site's request that names no app.
// Null `secrets`: no secret is known, and only bound sites act.
ActingApp actingApp(const HttpRequest& req, const PageOriginVerdict& origin, const AppSecrets* secrets,
                    std::string_view pathApp, std::string_view unidentified);

// Whether the request carries an app's secret at all (valid or not).
bool carriesAppSecret(const HttpRequest& req);

}  // namespace quorvel
