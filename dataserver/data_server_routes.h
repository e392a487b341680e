#pragma once
// The local server's routes through which app pages read their data-server
// status and send actions to their data API. Pages of other sites are
// refused before anything else happens; the app is the one whose secret the
// request carries (a data server's or remote app's page: the one its site is
// bound to), and its stored access password is added only for a request that
// carries the app's secret.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/http_message.h"
#include "core/server/app_secrets.h"
#include "core/server/local_app_server.h"
#include "core/server/page_origin.h"
#include "dataserver/database_backups.h"
#include "dataserver/operations.h"

namespace quorvel {

inline constexpr std::string_view kDataServerConfigRoute = "/__quorvel__/api/data-server/config";
inline constexpr std::string_view kDataServerRequestRoute = "/__quorvel__/api/data-server/request";

struct DataServerRouteDeps {
  std::shared_ptr<DataServerOperations> operations;
  std::shared_ptr<DatabaseBackupOperations> backups;
  // The local server's base address ("http://127.0.0.1:<port>").
  std::function<std::string()> localServerOrigin;
  // The rule the skill routes apply to a page's Origin; unset: only requests
  // without Origin or from the local server's own origin are answered.
  std::function<PageOriginVerdict(const HttpRequest&)> pageOrigin;
  // The apps' secrets; null: none is known, and only bound sites act.
  std::shared_ptr<const AppSecrets> secrets;
};

std::vector<ServerRoute> dataServerRoutes(DataServerRouteDeps deps);

}  // namespace quorvel
