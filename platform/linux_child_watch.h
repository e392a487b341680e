#pragma once
// What the launcher does for the children it starts beyond starting them:
// groups that end with this process, and detached starts reaped when they end.
#include <sys/types.h>

namespace quorvel {

// Every group named here gets SIGKILL when this process ends, however it ends
// (even by SIGKILL): a watcher started once per process holds the other end
// of a socket and, at its end of file, kills what is still named. A group is
// named after its leader is started and released before the leader is reaped,
// so that a group id handed on to someone else is never killed.
void guardProcessGroup(pid_t group);
void releaseProcessGroup(pid_t group);
// The watcher's process id (0 until the first group is named or when it could
// not be started), for tests.
pid_t processGroupWatcher();

// A child that nobody waits for: reaped when it ends, by one thread for all.
void reapWhenEnded(pid_t child);

}  // namespace quorvel
