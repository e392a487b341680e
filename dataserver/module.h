#pragma once
// The data server's share of the program: the managed files written when a
// data-server app's source is saved or the skill is turned on, with the
// default settings.
#include <functional>

#include "core/catalogue/database.h"
#include "core/module.h"

namespace quorvel {

struct DataServerDeps {
  std::function<Database*()> db;  // null until the catalogue is open
};

Module dataServerModule(DataServerDeps deps);

}  // namespace quorvel
