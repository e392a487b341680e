#include "browser/module.h"

namespace quorvel {

Module browserModule(BrowserDeps) {
  Module m;
  m.name = "browser";
  return m;
}

}  // namespace quorvel
