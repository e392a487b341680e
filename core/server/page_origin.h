#pragma once
// What the local server's routes for app pages decide about a request's
// Origin: whether it may be answered at all, the origin to echo, and for a
// page of a site bound to apps (a remote app's, a data server's) the apps it
// may act for.
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "base/http_message.h"

namespace quorvel {

// A site outside the local server whose pages may act for one app: a remote
// app's address, a running data server's.
struct PageOrigin {
  std::string origin;  // "scheme://host[:port]"
  std::string appID;
};

struct PageOriginVerdict {
  bool allowed = true;
  std::string origin;                   // to echo; empty when none was sent
  std::vector<std::string> onlyAppIDs;  // not empty: the apps this site is bound to

  // A bound site's page acts for its apps without an app's secret.
  bool bound() const { return !onlyAppIDs.empty(); }
  bool mayActFor(std::string_view appID) const {
    return onlyAppIDs.empty() || std::find(onlyAppIDs.begin(), onlyAppIDs.end(), appID) != onlyAppIDs.end();
  }
};

// The allowed origin echoed, and caches told that answers differ by it.
inline void echoPageOrigin(HttpAnswer& res, const PageOriginVerdict& v) {
  if (v.origin.empty()) return;
  res.setHeader("Access-Control-Allow-Origin", v.origin);
  res.setHeader("Vary", "Origin");
}

}  // namespace quorvel
