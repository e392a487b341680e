#pragma once
// Who may reach an app's PHP server: it listens on loopback unless
// local-network access is on, and its router and data API learn from the
// environment which LAN address and which other origins are the program's own.
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel {

inline constexpr std::string_view kDataServerLANHostVariable = "QUORVEL_DATA_SERVER_LAN_HOST";
inline constexpr std::string_view kDataServerTrustedOriginsVariable = "QUORVEL_DATA_SERVER_TRUSTED_ORIGINS";

// The texts, each trimmed, empty ones dropped, joined with one blank (the
// notices and warnings of a start, the trusted origins).
std::string joinDataServerWarnings(std::span<const std::string> parts);

// "0.0.0.0" with local-network access, else "127.0.0.1".
std::string dataServerBindAddress(bool networkAccess);
// The variables the PHP server starts with: the LAN address (only with
// network access) and the origins, besides its own, whose pages may call the
// data API (the local server's).
std::vector<std::pair<std::string, std::string>> dataServerPHPEnvironment(bool networkAccess, std::string_view lanAddress,
                                                                          const std::vector<std::string>& trustedOrigins);

}  // namespace quorvel
