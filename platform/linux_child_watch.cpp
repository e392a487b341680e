#include "platform/linux_child_watch.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

extern char** environ;

namespace quorvel {
namespace {

// Waits for the end of file of its standard input (this process gone, however
// it ended), then kills each group named in the table on descriptor 3. Built-ins
// only, so it forks nothing. It reads nothing before the end: naming and
// releasing a group are writes to the table, which wake no one.
constexpr const char* kWatchScript =
    "trap '' HUP INT QUIT TERM PIPE\n"
    "while read -r _; do :; done\n"
    "while read -r g; do [ -n \"$g\" ] && kill -s KILL -- \"-$g\" 2>/dev/null; done <&3\n";

class GroupWatcher {
 public:
  static GroupWatcher& instance() {
    // Never destroyed: the end of its pipe must stay open until the process is gone.
    static GroupWatcher* watcher = new GroupWatcher();
    return *watcher;
  }

  GroupSlot claim() {
    if (table_ < 0) return {};
    std::lock_guard lock(mu_);
    int index;
    if (!free_.empty()) {
      index = free_.back();
      free_.pop_back();
    } else {
      index = slots_++;
      // Blank before use, so the table never holds a gap of zero bytes.
      blank(index);
    }
    return {table_, static_cast<long>(index) * kGroupSlotBytes, index};
  }

  void hold(const GroupSlot& slot, pid_t group) {
    if (slot.index < 0) return;
    std::lock_guard lock(mu_);
    held_[group] = slot.index;
  }

  void drop(const GroupSlot& slot) {
    if (slot.index < 0) return;
    std::lock_guard lock(mu_);
    blank(slot.index);
    free_.push_back(slot.index);
  }

  void release(pid_t group) {
    std::lock_guard lock(mu_);
    auto it = held_.find(group);
    if (it == held_.end()) return;
    blank(it->second);
    free_.push_back(it->second);
    held_.erase(it);
  }

  pid_t pid() const { return pid_; }

 private:
  GroupWatcher() {
    // Above the standard three, so the moves onto 0 and 3 below never clobber
    // one another when this process runs without them.
    auto above = [](int fd) {
      if (fd < 0 || fd > 2) return fd;
      const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
      ::close(fd);
      return moved;
    };
    const int table = above(static_cast<int>(::syscall(SYS_memfd_create, "quorvel-child-watch", MFD_CLOEXEC)));
    int life[2];
    if (table < 0) return;
    if (::pipe2(life, O_CLOEXEC) != 0) {
      ::close(table);
      return;
    }
    life[0] = above(life[0]);
    life[1] = above(life[1]);
    if (life[0] < 0 || life[1] < 0) {
      for (int fd : {life[0], life[1], table})
        if (fd >= 0) ::close(fd);
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawnattr_init(&attr);
    ::posix_spawn_file_actions_adddup2(&actions, life[0], 0);
    ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    ::posix_spawn_file_actions_adddup2(&actions, table, 3);
    ::posix_spawn_file_actions_addclosefrom_np(&actions, 4);
    sigset_t all, none;
    ::sigfillset(&all);
    ::sigemptyset(&none);
    ::posix_spawnattr_setsigdefault(&attr, &all);
    ::posix_spawnattr_setsigmask(&attr, &none);
    // A session of its own: a Ctrl-C or hang-up meant for the program must
    // not end the watcher before the program.
    ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    char* argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), const_cast<char*>(kWatchScript),
                    const_cast<char*>("quorvel-child-watch"), nullptr};
    pid_t pid = 0;
    const int err = ::posix_spawn(&pid, "/bin/sh", &actions, &attr, argv, environ);
    // Woken at the end, it must not take the core from what still runs: a
    // batch task never preempts the one running, it takes its turn.
    // (posix_spawn takes no such policy.)
    sched_param batch{};
    if (err == 0) (void)::sched_setscheduler(pid, SCHED_BATCH, &batch);
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attr);
    ::close(life[0]);
    if (err != 0) {
      ::close(life[1]);
      ::close(table);
      return;
    }
    life_ = life[1];
    table_ = table;
    pid_ = pid;
    reapWhenEnded(pid);
  }

  // The caller holds mu_.
  void blank(int index) {
    char line[kGroupSlotBytes];
    std::memset(line, ' ', sizeof line);
    line[sizeof line - 1] = '\n';
    ssize_t n;
    do n = ::pwrite(table_, line, sizeof line, static_cast<off_t>(index) * kGroupSlotBytes);
    while (n < 0 && errno == EINTR);
  }

  std::mutex mu_;
  int life_ = -1;   // the watcher's standard input, never written: its end is ours
  int table_ = -1;  // one line per slot, a group or blanks
  int slots_ = 0;
  std::vector<int> free_;
  std::unordered_map<pid_t, int> held_;
  pid_t pid_ = 0;
};

// One thread waits for every detached child through its pidfd and reaps it
// once it has ended. A new child's pidfd joins the thread's epoll set from
// the thread that started it: that wakes no one.
class Reaper {
 public:
  static Reaper& instance() {
    static Reaper* reaper = new Reaper();
    return *reaper;
  }

  void add(pid_t child) {
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = (static_cast<std::uint64_t>(static_cast<std::uint32_t>(fd)) << 32) | static_cast<std::uint32_t>(child);
    if (fd < 0 || epoll_ < 0 || ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) != 0) {
      if (fd >= 0) ::close(fd);
      // No pidfd here: a thread of its own waits for this one.
      std::thread([child] {
        while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
        }
      }).detach();
      return;
    }
  }

 private:
  Reaper() {
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (epoll_ >= 0) std::thread([this] { run(); }).detach();
  }

  void run() {
    // Signals are the other threads' business, but SIGCHLD stays open: an
    // orphan of an ended thread may be handed to this one, and its end,
    // blocked here, would stay pending and interrupt another thread's timed
    // socket calls; open, it is dropped at once.
    sigset_t all;
    ::sigfillset(&all);
    ::sigdelset(&all, SIGCHLD);
    ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
    epoll_event ready[64];
    for (;;) {
      const int n = ::epoll_wait(epoll_, ready, 64, -1);
      for (int k = 0; k < n; ++k) {
        const int fd = static_cast<int>(ready[k].data.u64 >> 32);
        const pid_t pid = static_cast<pid_t>(ready[k].data.u64 & 0xffffffffu);
        int status;
        pid_t r;
        do r = ::waitpid(pid, &status, WNOHANG);
        while (r < 0 && errno == EINTR);
        if (r == 0) continue;  // not ended after all
        ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
        ::close(fd);
      }
    }
  }

  int epoll_ = -1;
};

}  // namespace

GroupSlot claimGroupSlot() { return GroupWatcher::instance().claim(); }
// A start that names no group (a detached one) starts no watcher.
void holdGroupSlot(const GroupSlot& slot, pid_t group) {
  if (slot.index >= 0) GroupWatcher::instance().hold(slot, group);
}
void dropGroupSlot(const GroupSlot& slot) {
  if (slot.index >= 0) GroupWatcher::instance().drop(slot);
}
void releaseProcessGroup(pid_t group) { GroupWatcher::instance().release(group); }
pid_t processGroupWatcher() { return GroupWatcher::instance().pid(); }
void reapWhenEnded(pid_t child) { Reaper::instance().add(child); }
void readyToReap() { (void)Reaper::instance(); }

}  // namespace quorvel
