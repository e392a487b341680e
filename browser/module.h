#pragma once
// The internal browser: the control host of a browser window process and the
// client other processes use to reach it.
#include "core/module.h"

namespace quorvel {

struct BrowserDeps {};

Module browserModule(BrowserDeps deps);

}  // namespace quorvel
