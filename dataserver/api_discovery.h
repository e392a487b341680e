#pragma once
// Finding the managed data API behind an address: the app root, the "api"
// folder or the API file itself, whichever answers the status action.
#include <string>
#include <string_view>
#include <vector>

namespace quorvel {

// The addresses to try, in order, each once.
std::vector<std::string> dataServerAPICandidates(std::string_view address);
// The header the managed router adds to its answers: which app folder the
// server serves (see dataServerAppRootIdentity).
inline constexpr std::string_view kAppRootHeader = "X-Quorvel-App-Root";

// The address answers "?action=status" as the managed API (700 ms for the
// whole exchange); with an app root given, as the API of that app folder.
bool probeDataServerAPIExact(std::string_view address, std::string_view appRoot = {});
// The first candidate that answers, or the trimmed address with found false.
struct ResolvedDataServerAPI {
  std::string url;
  bool found = false;
};
ResolvedDataServerAPI resolveDataServerAPIBaseURL(std::string_view address, std::string_view appRoot = {});

// address with "action=status" set as a query member, whatever query it had.
std::string dataServerStatusURL(std::string_view address);

}  // namespace quorvel
