/*
 * Looks for registered entry files with stat, which follows symbolic links, and stops at the first
 * regular file.
 */
#include "core/server/app_entry.h"

#include <sys/stat.h>

namespace quorvel {

bool holdsAppEntry(const std::string& appFolder, std::span<const AppEntry> entries) {
  struct stat entry {};
  for (const auto& e : entries) {
    const std::string file = appFolder + "/" + e.file;
    if (::stat(file.c_str(), &entry) == 0 && S_ISREG(entry.st_mode)) return true;
  }
  return false;
}

}  // namespace quorvel
