#pragma once
// xdg-open for addresses and files; the freedesktop FileManager1 service over
// D-Bus to show a file selected, falling back to opening its folder.
#include "platform/desktop_opener.h"
#include "platform/process.h"

namespace quorvel {

class LinuxDesktopOpener : public DesktopOpener {
 public:
  explicit LinuxDesktopOpener(ProcessLauncher& launcher) : launcher_(launcher) {}
  Status openUrl(std::string_view url) override;
  Status openPath(const std::filesystem::path& path) override;
  Status revealFile(const std::filesystem::path& file) override;

 private:
  ProcessLauncher& launcher_;
};

// "file://" and the absolute path, every byte but unreserved ones and "/" percent-encoded.
std::string fileURI(const std::filesystem::path& absolutePath);

}  // namespace quorvel
