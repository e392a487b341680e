#pragma once
// The entries that start programs when the user logs in to the desktop: one
// Desktop Entry file each in the user's autostart folder.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quorvel {

class AutostartEntries {
 public:
  virtual ~AutostartEntries() = default;
  // Where the entries live (for messages); the folder may not exist yet.
  virtual std::filesystem::path folder() const = 0;
  // The entry's text; nothing when there is no such file. `file` is a bare
  // file name: one naming another folder is refused.
  virtual Result<std::optional<std::string>> read(std::string_view file) = 0;
  // Creates the folder when missing and replaces the entry whole.
  virtual Status write(std::string_view file, std::string_view text) = 0;
  // A missing entry is no failure.
  virtual Status remove(std::string_view file) = 0;
};

// $XDG_CONFIG_HOME/autostart (an absolute one), else ~/.config/autostart,
// looked up at each call.
AutostartEntries& systemAutostartEntries();

}  // namespace quorvel
