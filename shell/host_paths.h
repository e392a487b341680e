#pragma once
// Where the web host of a data root keeps its socket, lock and log.
#include <filesystem>

#include "base/error.h"

namespace quorvel::webhost {

struct HostPaths {
  std::filesystem::path dir;     // only the user may enter it (0700)
  std::filesystem::path socket;  // the host listens here
  std::filesystem::path lock;    // held by the live host
  std::filesystem::path log;     // the host's stderr
};

// The folder is the data root's "sys/webhost"; when the socket path would be
// too long for a Unix socket, a private folder under /tmp named after the
// data root serves instead. Creates the folder and checks its owner and mode.
Result<HostPaths> hostPaths();

}  // namespace quorvel::webhost
