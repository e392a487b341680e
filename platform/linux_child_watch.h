#pragma once
// What the launcher does for the children it starts beyond starting them:
// groups that end with this process, and detached starts reaped when they end.
#include <sys/types.h>

namespace quorvel {

// Every group named to the watcher gets SIGKILL when this process ends,
// however it ends (even by SIGKILL): a watcher started once per process holds
// the other end of a socket and, at its end of file, kills what is still
// named. A group is named by its leader before its exec and released before
// the leader is reaped, so that a group id handed on to someone else is never
// killed.
void releaseProcessGroup(pid_t group);
// The watcher's socket, on which a child about to exec tells "+ <group>\n"
// itself (no system call it makes can come too late); -1 when there is no
// watcher.
int processGroupWatcherSocket();
// The watcher's process id (0 until the first group is named or when it could
// not be started), for tests.
pid_t processGroupWatcher();

// A child that nobody waits for: reaped when it ends, by one thread for all.
void reapWhenEnded(pid_t child);
// Starts that thread, if not yet; called before the start of such a child.
// Made later, it would be made while the child may be ending, and the thread
// making it blocks every signal meanwhile: the child's SIGCHLD would then stay
// pending for the process and fail another thread's timed socket call with EINTR.
void readyToReap();

}  // namespace quorvel
