/*
 * Derives the PHP server's bind address and its two environment variables from the network-access
 * switch, flattening the trusted origins into one text with the joiner below.
 */
#include "dataserver/php_server_access.h"

#include "base/identifier.h"

namespace quorvel {

std::string joinDataServerWarnings(std::span<const std::string> parts) {
  std::string out;
  for (const auto& part : parts) {
    auto t = trimSpace(part);
    if (t.empty()) continue;
    // The blank precedes each kept part but the first, so skipped parts leave no double blank:
    // "a", "", "b" gives "a b".
    if (!out.empty()) out += ' ';
    out += t;
  }
  return out;
}

std::string dataServerBindAddress(bool networkAccess) { return networkAccess ? "0.0.0.0" : "127.0.0.1"; }

std::vector<std::pair<std::string, std::string>> dataServerPHPEnvironment(bool networkAccess, std::string_view lanAddress,
                                                                          const std::vector<std::string>& trustedOrigins) {
  const std::string origins = joinDataServerWarnings(trustedOrigins);
  // Without network access the LAN variable is still listed, with an empty value.
  return {{std::string(kDataServerLANHostVariable), networkAccess ? std::string(trimSpace(lanAddress)) : ""},
          {std::string(kDataServerTrustedOriginsVariable), origins}};
}

}  // namespace quorvel
