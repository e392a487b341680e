#pragma once
// Opening a saved page document as text: the desktop's program for plain
// text, never the one for its own type, since a browser would run the
// document's scripts from a local file.
#include <filesystem>
#include <string_view>

#include "base/error.h"

namespace quorvel {

class ProcessLauncher;

// The desktop entry the desktop names for text/plain (xdg-mime), found in the
// XDG application folders and started on the file (gio launch). A failure at
// any step is the error; nothing else is tried.
Status openInTextViewer(ProcessLauncher& launcher, const std::filesystem::path& file);

// Where a desktop id's entry lives: $XDG_DATA_HOME (else ~/.local/share), then
// each of $XDG_DATA_DIRS (else /usr/local/share:/usr/share), under "applications".
std::filesystem::path findDesktopEntry(std::string_view desktopID);

}  // namespace quorvel
