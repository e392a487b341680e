#pragma once
// What the local server's routes for app pages decide about a request's
// Origin: whether it may be answered at all, the origin to echo, and for a
// remote app's page the apps it may act for.
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "base/http_message.h"

namespace quorvel {

struct PageOriginVerdict {
  bool allowed = true;
  std::string origin;                   // to echo; empty when none was sent
  std::vector<std::string> onlyAppIDs;  // not empty: the remote apps this origin may act for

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
