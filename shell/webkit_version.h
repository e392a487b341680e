#pragma once
// The WebKitGTK library this process has loaded.
#include "core/launch/webview_prerequisite.h"

namespace quorvel {

RuntimeVersion loadedWebKitVersion();

}  // namespace quorvel
