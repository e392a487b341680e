#pragma once
// Where the IMAP skill may save a message's attachments and images: folders
// the user would look in, never one the desktop or the program reads on its
// own (an autostart folder, a configuration, the program's system folder).
#include <filesystem>
#include <string_view>

#include "base/error.h"

namespace quorvel {

struct SaveFolderPlaces {
  std::filesystem::path home, downloads;
  std::filesystem::path systemFolder;  // the data root's "sys"
};
// The user's home and downloads folders and the data root's system folder.
SaveFolderPlaces systemSaveFolderPlaces();

// The absolute folder a `target_dir` names: "~" is the home folder, an empty
// text the downloads folder. A relative or Windows path is refused, and so is
// a folder outside the home and downloads folders, inside a hidden folder of
// theirs or inside the system folder.
Result<std::filesystem::path> resolveSaveFolder(std::string_view targetDir, const SaveFolderPlaces& places);
// The same rule for the folder as it is on disk once made, by its descriptor:
// a link swapped in on the way leads nowhere else.
Status checkOpenSaveFolder(int folderFd, const SaveFolderPlaces& places);

}  // namespace quorvel
