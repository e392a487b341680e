/*
 * Runs sweepLeftovers over the workspace folders, then over each app folder and its backup folder,
 * and adds up the counts; an error in listing the apps ends the walk quietly.
 */
#include "workspace/leftover_sweep.h"

#include <cstdlib>

#include "base/file_io.h"
#include "base/paths.h"

namespace quorvel {
namespace fs = std::filesystem;

WorkspaceFolders currentWorkspaceFolders() {
  const char* tmp = std::getenv("TMPDIR");
  return {.root = productRootDir(),
          .sys = productSysDir(),
          .apps = productAppsDir(),
          .downloads = userDownloadsDir(),
          .temp = tmp && *tmp ? tmp : "/tmp"};
}

int sweepWorkspaceLeftovers(const WorkspaceFolders& f) {
  int removed = sweepLeftovers(f.root) + sweepLeftovers(f.sys) + sweepLeftovers(f.apps) + sweepLeftovers(f.downloads);
  removed += sweepLeftovers(f.temp, {"quorvel-general-backup-"});
  std::error_code ec;
  for (auto it = fs::directory_iterator(f.apps, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code t;
    // Links are skipped so the walk does not follow them out of the apps folder; t is separate
    // from ec, whose error ends the loop.
    if (it->is_symlink(t) || !it->is_directory(t)) continue;
    removed += sweepLeftovers(it->path()) + sweepLeftovers(it->path() / "backup");
  }
  return removed;
}

}  // namespace quorvel
