#pragma once
// The program's modules, in subsystem order: the core's own operations first,
// then one line per subsystem.
#include <vector>

#include "core/module.h"

namespace quorvel {

class App;

std::vector<Module> programModules(App& app);
// The App's own operations: start state, repair, product update.
Module coreModule(App& app);

}  // namespace quorvel
