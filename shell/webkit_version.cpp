#include "shell/webkit_version.h"

#include <webkit2/webkit2.h>

namespace quorvel {

// Asked of the library itself, not of the headers it was built against.
RuntimeVersion loadedWebKitVersion() {
  return {webkit_get_major_version(), webkit_get_minor_version(), webkit_get_micro_version()};
}

}  // namespace quorvel
