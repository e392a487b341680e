#pragma once
// Where the web host of a data root keeps its socket, lock and log: in the
// user's runtime folder, never in the data root, so that a data root the
// program cannot write to still gets a host to show why.
#include <filesystem>

#include "base/error.h"

namespace quorvel::webhost {

struct HostPaths {
  std::filesystem::path dir;     // only the user may enter it (0700)
  std::filesystem::path socket;  // the host listens here
  std::filesystem::path lock;    // held by the live host
  std::filesystem::path log;     // the host's stderr
};

// The folder is named after the data root (two roots, two hosts) inside
// XDG_RUNTIME_DIR when that is a private folder of this user, else inside
// "/tmp/quorvel-<uid>". Creates the folders and checks their owner and mode.
Result<HostPaths> hostPaths();

}  // namespace quorvel::webhost
