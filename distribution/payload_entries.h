#pragma once
// What goes into a distribution's payload, in the order it is written.
#include <filesystem>
#include <string>
#include <vector>

#include "base/error.h"

namespace quorvel {

struct PayloadEntry {
  enum class Kind { Manifest, Folder, File };
  Kind kind = Kind::File;
  std::string name;               // as stored in the archive
  std::filesystem::path source;   // the file on disk; empty for the manifest and folders
};

// "manifest.json" first, then the app folder under "app/": folders (with a
// final "/") and regular files of a depth-first walk with each folder's
// entries sorted by name. Left out: the program's own top-level folders,
// links of any kind (never followed), anything that is neither folder nor
// regular file, and the "-wal", "-shm" and "-journal" files beside a
// database, whose content the database's own copy carries. The first error
// of reading a folder ends the walk.
Result<std::vector<PayloadEntry>> payloadEntries(const std::filesystem::path& appFolder);

}  // namespace quorvel
