#pragma once
// posix_spawn on Linux: no shell in between, no copy of this process's memory,
// every descriptor but the standard three closed in the child, signals back
// to their defaults.
#include "platform/process.h"

namespace quorvel {

class LinuxProcessLauncher : public ProcessLauncher {
 public:
  using ProcessLauncher::startDetached;
  Status startDetached(const DetachedRun& run) override;
  Result<int> launchDetached(const DetachedRun& run) override;
  Result<ProcessOutcome> runWithDeadline(const ProcessRun& run) override;
};

}  // namespace quorvel
