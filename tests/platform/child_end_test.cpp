#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "base/file_io.h"
#include "tests/support/temp_dir.h"

extern char** environ;

namespace quorvel {
namespace {

namespace fs = std::filesystem;
constexpr int kDeadlineMs = 15000;

// Waits for any process (ours or not) to end; false at the deadline.
bool waitGone(pid_t pid, int ms = kDeadlineMs) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return errno == ESRCH;
  pollfd p{fd, POLLIN, 0};
  int r;
  do r = ::poll(&p, 1, ms);
  while (r < 0 && errno == EINTR);
  ::close(fd);
  return r == 1;
}

// One line from a descriptor, read within the deadline ("" when none came).
std::string readLine(int fd) {
  std::string line;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kDeadlineMs);
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    char c;
    const ssize_t n = ::read(fd, &c, 1);
    if (n == 1 && c == '\n') return line;
    if (n == 1) line += c;
    else if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
  }
  return line;
}

// The helper as the program: started, its watcher and its child known, then killed.
struct Helper {
  pid_t pid = 0;
  pid_t watcher = 0;
  pid_t child = 0;

  Helper(const fs::path& dir, const std::vector<std::string>& args) {
    const fs::path fifo = dir / "filho";
    ::mkfifo(fifo.c_str(), 0600);
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    int out[2];
    if (reader < 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<std::string> all = {QUORVEL_PROCESS_HELPER};
    all.push_back(args[0]);
    all.push_back(fifo.string());
    for (size_t i = 1; i < args.size(); ++i) all.push_back(args[i]);
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::posix_spawn(&pid, QUORVEL_PROCESS_HELPER, &actions, nullptr, argv.data(), environ) != 0) pid = 0;
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    watcher = std::atoi(readLine(out[0]).c_str());
    child = std::atoi(readLine(reader).c_str());
    ::close(out[0]);
    ::close(reader);
  }
  void killAndReap() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    pid = 0;
  }
  ~Helper() {
    killAndReap();
    // Whatever a failed test left running.
    for (pid_t p : {child, watcher})
      if (p > 0 && !waitGone(p, 0)) ::kill(p, SIGKILL), waitGone(p);
  }
};

// Work started for a job or a build ends with the program, however the
// program ends: a bounded run, one started by a child of it (a packager and
// its dpkg-deb), and a tracked server.
TEST(ChildEnd, ChildrenDoNotOutliveAKilledProgram) {
  const std::vector<std::string> cases[] = {{"guarded"}, {"guarded", "2"}, {"guarded", "3"}, {"tracked"}};
  for (const auto& args : cases) {
    SCOPED_TRACE(args.size() > 1 ? args[0] + " " + args[1] : args[0]);
    TempDir tmp;
    Helper helper(tmp.path(), args);
    ASSERT_GT(helper.watcher, 0);
    ASSERT_GT(helper.child, 0);
    EXPECT_EQ(::kill(helper.child, 0), 0);
    helper.killAndReap();
    EXPECT_TRUE(waitGone(helper.child)) << "the child outlived the program";
    EXPECT_TRUE(waitGone(helper.watcher)) << "the watcher outlived the program";
  }
}

// A detached start is the one meant to outlive the program.
TEST(ChildEnd, ADetachedStartOutlivesTheProgram) {
  TempDir tmp;
  Helper helper(tmp.path(), {"detached"});
  ASSERT_GT(helper.watcher, 0);
  ASSERT_GT(helper.child, 0);
  helper.killAndReap();
  // Once the watcher has ended, whatever it was to kill is dead.
  ASSERT_TRUE(waitGone(helper.watcher));
  EXPECT_EQ(::kill(helper.child, 0), 0);
}

}  // namespace
}  // namespace quorvel
