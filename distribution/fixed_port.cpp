/*
 * Chooses and remembers the port of an app and distribution pair. Reservations are rows of one
 * configuration category, keyed by the pair, with the port as decimal text. A build first looks up
 * its own row; without a usable one it walks the derived candidates, passes over ports held by
 * other pairs or refused by the probe, and stores the first that remains.
 */
#include "distribution/fixed_port.h"

#include <algorithm>
#include <charconv>
#include <optional>

#include "base/ascii.h"
#include "base/http_engine.h"
#include "base/identifier.h"
#include "core/launch/distribution_runtime.h"

namespace quorvel {
namespace {

// A stored value names a port only as a whole number within the port range.
int storedPort(std::string_view value) {
  // Spaces around the number are accepted but nothing else is: "8080" gives 8080, while "8080x",
  // "0" and "70000" all give 0, which callers treat as no reservation.
  std::string_view digits = trimSpace(value);
  int port = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (ec != std::errc() || end != digits.data() + digits.size() || port <= 0 || port > 65535) return 0;
  return port;
}

}  // namespace

std::vector<int> distributionPortCandidates(std::string_view appID, std::string_view distributionID, int count) {
  if (count < 1) count = 1;
  std::vector<int> out;
  // Different attempts may derive the same port, so attempts and results are counted apart. With a
  // count of 24 the loop stops after 144 attempts, even if fewer distinct ports were found.
  for (int n = 0; n < 6 * count && static_cast<int>(out.size()) < count; ++n) {
    int port = distributionPortCandidateAt(appID, distributionID, n);
    if (std::find(out.begin(), out.end(), port) == out.end()) out.push_back(port);
  }
  if (out.empty()) out.push_back(distributionPortCandidateAt(appID, distributionID, 0));
  return out;
}

std::string distributionPortAssignmentKey(std::string_view appID, std::string_view distributionID) {
  // Reads and writes both build the key here, so " ab12 " and "AB12" as distribution identifiers
  // reach the same row. Changing this form would orphan the reservations already stored.
  return normalizeIdentifier(appID) + "|" + upperASCII(trimSpace(distributionID));
}

Status distributionPortProbe(int port) {
  // The listener closes as it goes out of scope, before anything is stored.
  auto listener = listenLoopback(port);
  if (!listener) return fail(listener.error().wrap("listen tcp 127.0.0.1:" + std::to_string(port)));
  return ok();
}

Result<int> assignedDistributionPort(Database& db, std::string_view appID, std::string_view distributionID) {
  auto value = db.getConfig(kDistributionPortCategory, distributionPortAssignmentKey(appID, distributionID));
  if (!value) return fail(value.error());
  return storedPort(*value);
}

Status persistDistributionPortAssignment(Database& db, std::string_view appID, std::string_view distributionID,
                                         int port) {
  return db.setConfig(kDistributionPortCategory, distributionPortAssignmentKey(appID, distributionID),
                      std::to_string(port));
}

Result<std::map<int, std::string>> assignedDistributionPorts(Database& db) {
  auto rows = db.listConfig(kDistributionPortCategory);
  if (!rows) return fail(rows.error());
  std::map<int, std::string> out;
  // Rows whose value is no port are left out, so they block no candidate.
  for (const auto& [item, value] : *rows)
    if (int port = storedPort(value); port > 0) out[port] = std::string(trimSpace(item));
  return out;
}

Result<int> resolveDistributionBuildPort(Database& db, std::string_view appID, std::string_view distributionID,
                                         const DistributionPortProbe& probe) {
  // A reservation holds even while its port is busy: moving it would move the app's origin.
  auto reserved = assignedDistributionPort(db, appID, distributionID);
  // A failed read must not pass for "no reservation", or the pair could be given a second port.
  if (!reserved) return fail(reserved.error());
  if (*reserved > 0) return *reserved;

  auto held = assignedDistributionPorts(db);
  if (!held) return fail(held.error());
  const std::string key = distributionPortAssignmentKey(appID, distributionID);
  std::optional<Error> lastProbe;
  for (int port : distributionPortCandidates(appID, distributionID, kDistributionPortCandidateCount)) {
    // Checked before the probe, since a port reserved by another pair may well be free at this
    // moment. A port listed under this pair's own key stays eligible.
    if (auto it = held->find(port); it != held->end() && it->second != key) continue;
    if (auto s = probe(port); !s) {
      // Kept so that, when no candidate is left, the error can also tell why the last probed port
      // was refused.
      lastProbe = s.error();
      continue;
    }
    // If the reservation cannot be stored, the build gets an error and no port, since a later
    // build would not find it again.
    if (auto s = persistDistributionPortAssignment(db, appID, distributionID, port); !s) return fail(s.error());
    return port;
  }
  if (lastProbe) return fail(lastProbe->wrap(kNoDistributionPortText));
  return fail(std::string(kNoDistributionPortText));
}

}  // namespace quorvel
