#include "core/app_operations.h"

#include <vector>

#include "core/app.h"

namespace quorvel {

std::span<const AppOperation> appOperations() {
  static const std::vector<AppOperation> table{
      exported<&App::Bootstrap>("Bootstrap"),
      exported<&App::RepairMainDatabase>("RepairMainDatabase"),
      exported<&App::ListSkills>("ListSkills"),
      exported<&App::SetAppSkills>("SetAppSkills"),
      exported<&App::AppHasSkill>("AppHasSkill"),
  };
  return table;
}

}  // namespace quorvel
