#include "platform/linux_child_watch.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace quorvel {
namespace {

// Reads "+ group" and "- group" lines; at end of file (this process gone) kills
// each group still named. Built-ins only, so it forks nothing while it runs.
constexpr const char* kWatchScript =
    "trap '' HUP INT QUIT TERM PIPE\n"
    "set --\n"
    "while read -r op g; do\n"
    "  case $op in\n"
    "    +) set -- \"$@\" \"$g\" ;;\n"
    "    -) n=$#; i=0\n"
    "       while [ $i -lt $n ]; do i=$((i+1)); x=$1; shift; [ \"$x\" = \"$g\" ] || set -- \"$@\" \"$x\"; done ;;\n"
    "  esac\n"
    "done\n"
    "for g; do kill -s KILL -- \"-$g\" 2>/dev/null; done\n";

class GroupWatcher {
 public:
  static GroupWatcher& instance() {
    // Never destroyed: its socket must stay open until the process is gone.
    static GroupWatcher* watcher = new GroupWatcher();
    return *watcher;
  }

  void send(char op, pid_t group) {
    if (socket_ < 0 || group <= 0) return;
    const std::string line = std::string(1, op) + " " + std::to_string(group) + "\n";
    // One short line is written whole or not at all; MSG_NOSIGNAL: a watcher
    // that is gone must not end this process with SIGPIPE.
    ssize_t n;
    do n = ::send(socket_, line.data(), line.size(), MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
  }
  pid_t pid() const { return pid_; }
  int socket() const { return socket_; }

 private:
  GroupWatcher() {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawnattr_init(&attr);
    ::posix_spawn_file_actions_adddup2(&actions, pair[1], 0);
    ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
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
    // Its lines come from every start and end of a child, the first from the
    // child itself before its exec. Woken by one, it must not take the core
    // from that child or from the thread that waits for it: a batch task
    // never preempts the one running, it takes its turn. (posix_spawn takes
    // no such policy.)
    sched_param batch{};
    if (err == 0) (void)::sched_setscheduler(pid, SCHED_BATCH, &batch);
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attr);
    ::close(pair[1]);
    if (err != 0) {
      ::close(pair[0]);
      return;
    }
    socket_ = pair[0];
    pid_ = pid;
    reapWhenEnded(pid);
  }

  int socket_ = -1;
  pid_t pid_ = 0;
};

// One thread waits for every detached child through its pidfd and reaps it
// once it has ended; a new child wakes it through an eventfd.
class Reaper {
 public:
  static Reaper& instance() {
    static Reaper* reaper = new Reaper();
    return *reaper;
  }

  void add(pid_t child) {
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
    if (fd < 0 || wake_ < 0) {
      if (fd >= 0) ::close(fd);
      // No pidfd here: a thread of its own waits for this one.
      std::thread([child] {
        while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
        }
      }).detach();
      return;
    }
    {
      std::lock_guard lock(mu_);
      added_.push_back({child, fd});
    }
    const std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }

 private:
  struct Entry {
    pid_t pid;
    int fd;
  };

  Reaper() {
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ >= 0) std::thread([this] { run(); }).detach();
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
    std::vector<Entry> watched;
    std::vector<pollfd> fds;
    for (;;) {
      fds.assign(1, pollfd{wake_, POLLIN, 0});
      for (const auto& e : watched) fds.push_back({e.fd, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), -1) < 0) continue;
      if (fds[0].revents) {
        std::uint64_t n;
        (void)!::read(wake_, &n, sizeof n);
        std::lock_guard lock(mu_);
        watched.insert(watched.end(), added_.begin(), added_.end());
        added_.clear();
      }
      for (size_t k = 1; k < fds.size(); ++k) {
        if (!fds[k].revents) continue;
        auto& e = watched[k - 1];
        int status;
        pid_t r;
        do r = ::waitpid(e.pid, &status, WNOHANG);
        while (r < 0 && errno == EINTR);
        if (r == 0) continue;  // not ended after all
        ::close(e.fd);
        e.fd = -1;
      }
      std::erase_if(watched, [](const Entry& e) { return e.fd < 0; });
    }
  }

  std::mutex mu_;
  std::vector<Entry> added_;
  int wake_ = -1;
};

}  // namespace

void releaseProcessGroup(pid_t group) { GroupWatcher::instance().send('-', group); }
int processGroupWatcherSocket() { return GroupWatcher::instance().socket(); }
pid_t processGroupWatcher() { return GroupWatcher::instance().pid(); }
void reapWhenEnded(pid_t child) { Reaper::instance().add(child); }
void readyToReap() { (void)Reaper::instance(); }

}  // namespace quorvel
