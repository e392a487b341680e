#include "core/app_hooks.h"

namespace quorvel {

AppHooks defaultAppHooks() {
  AppHooks hooks;
  return hooks;
}

}  // namespace quorvel
