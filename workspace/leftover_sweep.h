#pragma once
// What killed runs of the program left in the folders the workspace writes:
// hidden temporaries of whole-file writes and archives in the data root, its
// system folder, each app's folder and backups, and Downloads; scratch copies
// of the catalogue made by general backups. Only names the program makes, and
// only those whose process is gone (see sweepLeftovers).
#include <filesystem>

namespace quorvel {

struct WorkspaceFolders {
  std::filesystem::path root, sys, apps, downloads, temp;
};
// The folders of this data root and user, read now (from the environment).
WorkspaceFolders currentWorkspaceFolders();

// How many entries were removed.
int sweepWorkspaceLeftovers(const WorkspaceFolders& folders);

}  // namespace quorvel
