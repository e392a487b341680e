#pragma once
// Handing addresses and files to the desktop: the user's browser, the default
// program for a file, the file manager.
#include <filesystem>
#include <string_view>

#include "base/error.h"

namespace quorvel {

class DesktopOpener {
 public:
  virtual ~DesktopOpener() = default;
  // The desktop's handler for the address (browser, mail program, ...); returns once it started.
  virtual Status openUrl(std::string_view url) = 0;
  // A file or folder with its default program.
  virtual Status openPath(const std::filesystem::path& path) = 0;
  // The file manager showing the file selected, or at least its folder.
  virtual Status revealFile(const std::filesystem::path& file) = 0;
};

// The real opener of this process, on top of systemProcessLauncher().
DesktopOpener& systemDesktopOpener();

}  // namespace quorvel
