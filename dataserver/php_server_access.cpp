#include "dataserver/php_server_access.h"

#include "base/identifier.h"

namespace quorvel {

std::string dataServerBindAddress(bool networkAccess) { return networkAccess ? "0.0.0.0" : "127.0.0.1"; }

std::vector<std::pair<std::string, std::string>> dataServerPHPEnvironment(bool networkAccess, std::string_view lanAddress,
                                                                          const std::vector<std::string>& trustedOrigins) {
  std::string origins;
  for (const auto& o : trustedOrigins) {
    auto t = trimSpace(o);
    if (t.empty()) continue;
    if (!origins.empty()) origins += ' ';
    origins += t;
  }
  return {{std::string(kDataServerLANHostVariable), networkAccess ? std::string(trimSpace(lanAddress)) : ""},
          {std::string(kDataServerTrustedOriginsVariable), origins}};
}

}  // namespace quorvel
