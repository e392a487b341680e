#pragma once
// The launch-state record of a browser window process the test started.
#include <sys/types.h>

#include <chrono>
#include <optional>

#include "browser/launch_state.h"
#include "tests/shell/shell_harness.h"

namespace quorvel::testing {

// The record once the process `pid` has written it; none after 30 s.
inline std::optional<InternalBrowserLaunchState> launchRecordOf(pid_t pid) {
  std::optional<InternalBrowserLaunchState> found;
  eventually(
      [&] {
        auto r = readInternalBrowserLaunchState();
        if (r && *r && (*r)->pid == pid) found = **r;
        return found.has_value();
      },
      std::chrono::seconds(30));
  return found;
}

}  // namespace quorvel::testing
