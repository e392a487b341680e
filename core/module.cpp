/*
 * Runs one operation: a Locked one must first pass ensureManagementUnlocked, and a thrown
 * std::exception comes back as an error prefixed with the operation's name.
 */
#include "core/module.h"

#include <exception>

#include "core/launch/distribution_runtime.h"

namespace quorvel {

Result<OrderedJson> invokeOperation(const Operation& operation, const Json& args, const DistributionRuntime* distribution) {
  if (operation.management == Management::Locked)
    if (auto s = ensureManagementUnlocked(distribution); !s) return fail(s.error());
  try {
    return operation.call(args);
  } catch (const std::exception& e) {
    return fail(operation.name + ": " + e.what());
  }
}

}  // namespace quorvel
