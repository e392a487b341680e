#pragma once
// The sites whose pages may use the skill routes without an app's secret:
// this program's running data servers and the configured remote apps, each
// for its own app only. Judged against a table built from those lists and
// built again only when they change, never read afresh for each request.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/http_message.h"
#include "core/server/page_origin.h"

namespace quorvel {

// A configured remote app: its pages may use the skills, for this app only.
struct RemoteAppOrigin {
  std::string appID;
  std::string url;
};

struct OriginSources {
  std::function<std::vector<RemoteAppOrigin>()> remoteApps;
  std::function<std::vector<PageOrigin>()> dataServerOrigins;
  // Differs whenever either list may have changed (the catalogue's change
  // stamp, say); unset: the lists are read for every judgement.
  std::function<std::uint64_t()> version;
};

struct OriginAccess {
  bool allowed = false;
  std::vector<std::string> onlyAppIDs;  // the apps it may act for
};

class AllowedOrigins {
 public:
  explicit AllowedOrigins(OriginSources sources);
  // `origin` as a page sends it ("scheme://host[:port]"), in any letter case.
  OriginAccess judge(std::string_view origin) const;
  // A change the version cannot see (a data server started or stopped).
  void invalidate();

 private:
  struct Table {
    std::unordered_map<std::string, std::vector<std::string>> apps;  // origin -> the apps it acts for
  };
  std::shared_ptr<const Table> current() const;
  std::shared_ptr<const Table> build() const;

  const OriginSources sources_;
  mutable std::mutex mu_;
  mutable std::optional<std::uint64_t> builtFor_;
  mutable std::shared_ptr<const Table> table_;
};

// Who may use the routes of app pages. Native callers send no Origin. A page
// may only when the program itself serves or opened it: the local server's own
// pages (on `port`) and the front end's, which still need an app's secret to
// act for it, or a site bound to its apps (an active data server of this
// program, a configured remote app), which acts only for those. Null
// `origins`: only the first two.
PageOriginVerdict judgePageOrigin(const HttpRequest& req, int port, const AllowedOrigins* origins);
// Whether judgePageOrigin decides without the table: no Origin, or one of the first two.
bool judgedWithoutTable(const HttpRequest& req, int port);

}  // namespace quorvel
