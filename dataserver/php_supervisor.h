#pragma once
// A PHP server ends with the program process that started it, even one killed
// outright: the server runs under a small shell that watches a pipe whose
// write end only the starter holds, and takes its whole group down when the
// pipe closes. At start, servers left by starters that are gone are ended.
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/child_process.h"

namespace quorvel {

inline constexpr std::string_view kPHPStarterVariable = "QUORVEL_DATA_SERVER_STARTER";

// The same start under the watching shell: the tracked process is the shell,
// the group holds it, the server and the watcher. An error when the pipe
// cannot be made.
Result<ChildStart> supervisedPHPStart(ChildStart start);

// "<pid>:<start time in clock ticks>" of a process, empty when it is gone:
// the pair tells a process from a later one that got the same id.
std::string processStamp(int pid);

// Ends the PHP servers of the apps below the folder whose starter has gone
// (those of live processes of the program are left alone); how many.
// Tests give a folder laid out like /proc.
int stopOrphanedPHPServers(const std::filesystem::path& appsRoot, std::string_view routerFileName,
                           const std::filesystem::path& procRoot = "/proc");

// Connections the server on the port is still answering (accepted and not
// yet closed by it), as the system's socket table shows them.
int openServerConnections(int port);

}  // namespace quorvel
