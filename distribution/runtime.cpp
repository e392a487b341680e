/*
 * Refuses management operations whenever a distribution runtime is present; the error names the
 * app by its trimmed name, else its id, else a general phrase.
 */
#include "distribution/runtime.h"

#include "core/identifier.h"

namespace quorvel {

Status ensureManagementUnlocked(const DistributionRuntime* runtime) {
  if (!runtime) return ok();
  std::string name(trimSpace(runtime->Manifest.name));
  if (name.empty()) name = trimSpace(runtime->Manifest.app_id);
  if (name.empty()) name = "aplicativo distribuído";
  return fail("esta distribuição abre apenas o app incorporado (" + name +
              ") e não permite acesso às funções normais de gestão do Quorvel");
}

}  // namespace quorvel
