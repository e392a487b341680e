#pragma once
// The web host is an executable of its own beside the program's, so that a
// window process loads neither GTK nor WebKitGTK: it starts the host, has it
// show its window and dialogs, and runs it for a lone message box when no
// host can show one.
#include <filesystem>
#include <functional>

#include "base/error.h"
#include "platform/window_shell.h"

namespace quorvel::webhost {

inline constexpr const char* kWebHostExecutable = "quorvel-web-host";
// `quorvel-web-host --web-host <data root> [<fd>]`: the host of that root. On
// the fd (the window process that started it waits on it) the host writes
// kHostListening once it takes connections, or kOtherHostServes when another
// host holds the root; an end with neither means it could not start.
inline constexpr const char* kWebHostOption = "--web-host";
inline constexpr char kHostListening = 'L';
inline constexpr char kOtherHostServes = 'O';
// `quorvel-web-host --message-box <kind> <title> <text>`: one message box,
// closed with its one button; exit 0 once closed, kNoDisplayExit without a display.
inline constexpr const char* kMessageBoxOption = "--message-box";
inline constexpr int kNoDisplayExit = 2;

// The host executable beside this process's own executable, or the one the
// given source names (a distribution runs the host it carries).
Result<std::filesystem::path> webHostExecutable();
void setWebHostExecutableSource(std::function<Result<std::filesystem::path>()> source);

// Shows a message box through the host executable and waits until it is
// closed; the error says why none was shown.
Status showMessageBoxAlone(const MessageBoxOptions& options);

}  // namespace quorvel::webhost
