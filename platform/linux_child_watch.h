#pragma once
// What the launcher does for the children it starts beyond starting them:
// groups that end with this process, and detached starts reaped when they end.
#include <sys/types.h>

namespace quorvel {

// Every group named to the watcher gets SIGKILL when this process ends,
// however it ends (even by SIGKILL): a watcher started once per process waits
// for the end of a pipe whose other end only this process holds, then kills
// each group still named in a table they share. A group is named by its
// leader before its exec, in a slot claimed for it, and released before the
// leader is reaped, so that a group id handed on to someone else is never
// killed. Naming and releasing are writes to the table: they wake no one.
inline constexpr int kGroupSlotBytes = 12;  // a group id right-aligned in blanks, then a line end

// Where a child about to exec writes its group id (kGroupSlotBytes bytes at
// `offset` of `fd`, with pwrite: no system call it makes can come too late).
// fd -1 when there is no watcher.
struct GroupSlot {
  int fd = -1;
  long offset = 0;
  int index = -1;
};
GroupSlot claimGroupSlot();
// The child started: its slot is released with its group.
void holdGroupSlot(const GroupSlot& slot, pid_t group);
// The child never started (it has blanked the slot itself): the slot is free again.
void dropGroupSlot(const GroupSlot& slot);
void releaseProcessGroup(pid_t group);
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
