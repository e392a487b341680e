#pragma once
// The fixed port of a distribution: derived from the app and the distribution
// identifier, reserved in the building installation's catalogue the first time
// that pair is built, and reused by every later build, so the distributed
// app's page origin (and with it its browser storage) never moves.
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "core/catalogue/database.h"

namespace quorvel {

inline constexpr std::string_view kDistributionPortCategory = "distribution_port";
inline constexpr std::string_view kNoDistributionPortText =
    "não foi possível reservar uma porta fixa para esta distribuição";
// Candidates looked at when a build reserves its port.
inline constexpr int kDistributionPortCandidateCount = 24;

// The first `count` distinct candidates (count below 1 counts as 1), found in
// at most 6 × count attempts, in the order found.
std::vector<int> distributionPortCandidates(std::string_view appID, std::string_view distributionID, int count);
// The app id by the identifier rule, "|", the identifier trimmed in upper case.
std::string distributionPortAssignmentKey(std::string_view appID, std::string_view distributionID);
// None when 127.0.0.1:port can be bound right now.
Status distributionPortProbe(int port);

// The port reserved for the pair, 0 when none (or the stored value is no port).
Result<int> assignedDistributionPort(Database& db, std::string_view appID, std::string_view distributionID);
Status persistDistributionPortAssignment(Database& db, std::string_view appID, std::string_view distributionID,
                                         int port);
// Every reserved port with the (trimmed) key holding it; a later row wins a port.
Result<std::map<int, std::string>> assignedDistributionPorts(Database& db);

using DistributionPortProbe = std::function<Status(int port)>;
// The pair's reservation, else the first candidate that no other key holds and
// that the probe finds free, stored before it is returned.
Result<int> resolveDistributionBuildPort(Database& db, std::string_view appID, std::string_view distributionID,
                                         const DistributionPortProbe& probe = distributionPortProbe);

}  // namespace quorvel
