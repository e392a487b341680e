#include "platform/linux_process.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <thread>

#include "base/file_io.h"
#include "tests/support/temp_dir.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The state letter of /proc/<pid>/stat, or 0 when the process is gone.
char processState(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return 0;
  auto close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() ? 0 : line[close + 2];
}

bool isDead(pid_t pid) {
  char s = processState(pid);
  return s == 0 || s == 'Z' || s == 'X';
}

// Waits up to `limit` for a file to hold a complete line.
std::string waitForLine(const fs::path& file, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    auto text = readFile(file);
    if (text && !text->empty() && text->back() == '\n') return *text;
    std::this_thread::sleep_for(10ms);
  }
  return {};
}

Result<ProcessOutcome> sh(std::string script, std::chrono::milliseconds deadline = 10s, bool merge = false,
                          fs::path workdir = {}) {
  LinuxProcessLauncher launcher;
  return launcher.runWithDeadline(
      {.exe = "sh", .args = {"-c", std::move(script)}, .workdir = std::move(workdir), .deadline = deadline,
       .mergeOutput = merge});
}

TEST(LinuxProcessLauncher, RunCapturesStreamsApartOrMerged) {
  auto apart = sh("echo a; echo b >&2; echo c");
  ASSERT_TRUE(apart) << apart.error().text();
  EXPECT_EQ(apart->out, "a\nc\n");
  EXPECT_EQ(apart->err, "b\n");
  EXPECT_EQ(apart->exitCode, 0);
  EXPECT_TRUE(apart->status());

  auto merged = sh("echo a; echo b >&2; echo c", 10s, true);
  ASSERT_TRUE(merged);
  EXPECT_EQ(merged->out, "a\nb\nc\n");
  EXPECT_EQ(merged->err, "");
}

TEST(LinuxProcessLauncher, RunReportsHowTheChildEnded) {
  auto exited = sh("exit 3");
  ASSERT_TRUE(exited);
  EXPECT_EQ(exited->exitCode, 3);
  EXPECT_EQ(exited->status().error().text(), "exit status 3");

  auto killed = sh("kill -TERM $$");
  ASSERT_TRUE(killed);
  EXPECT_EQ(killed->exitCode, -1);
  EXPECT_EQ(killed->signal, SIGTERM);
  EXPECT_EQ(killed->status().error().text(), "signal: terminated");
}

TEST(LinuxProcessLauncher, RunPassesArgumentsVerbatimAndUsesTheFolder) {
  TempDir dir;
  LinuxProcessLauncher launcher;
  auto r = launcher.runWithDeadline({.exe = "/bin/sh",
                                     .args = {"-c", "pwd; printf '%s|' \"$@\"", "sh", "a b", "$HOME", "'; rm -rf x"},
                                     .workdir = dir.path(),
                                     .deadline = 10s});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->out, fs::canonical(dir.path()).string() + "\na b|$HOME|'; rm -rf x|");
}

TEST(LinuxProcessLauncher, RunFailsToStart) {
  LinuxProcessLauncher launcher;
  auto missing = launcher.runWithDeadline({.exe = "quorvel-no-such-program", .deadline = 5s});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "exec: \"quorvel-no-such-program\": executable file not found in $PATH");

  auto badDir = launcher.runWithDeadline({.exe = "true", .workdir = "/nonexistent/quorvel", .deadline = 5s});
  ASSERT_FALSE(badDir);
  EXPECT_EQ(badDir.error().text(), "chdir /nonexistent/quorvel: No such file or directory");

  TempDir dir;
  auto plain = dir.path() / "plain.txt";
  ASSERT_TRUE(writeFile(plain, "not a program\n", 0644));
  auto notExec = launcher.runWithDeadline({.exe = plain, .deadline = 5s});
  ASSERT_FALSE(notExec);
  EXPECT_EQ(notExec.error().text(), "fork/exec " + plain.string() + ": Permission denied");
}

TEST(LinuxProcessLauncher, DeadlineKillsAGrandchildHoldingThePipes) {
  auto start = std::chrono::steady_clock::now();
  // The shell exits at once; the sleep it leaves behind keeps stdout open. The
  // deadline leaves a loaded machine time to get that far.
  auto r = sh("sleep 30 & echo $!", 2s);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->timedOut);
  EXPECT_EQ(r->status().error().text(), "deadline exceeded");
  EXPECT_LT(took, 10s);
  ASSERT_FALSE(r->out.empty());
  pid_t grandchild = std::stoi(r->out);
  auto end = std::chrono::steady_clock::now() + 2s;
  while (!isDead(grandchild) && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(isDead(grandchild)) << grandchild;
}

TEST(LinuxProcessLauncher, DeadlineKillsAChildThatClosedItsStreams) {
  auto start = std::chrono::steady_clock::now();
  auto r = sh("exec >&- 2>&-; sleep 30", 300ms);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->timedOut);
  EXPECT_EQ(r->signal, SIGKILL);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(LinuxProcessLauncher, NoDeadlineWaitsForTheEnd) {
  auto r = sh("sleep 0.2; echo done", 0ms);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->timedOut);
  EXPECT_EQ(r->out, "done\n");
}

TEST(LinuxProcessLauncher, RunEndsWhenSomeoneElseReapsTheChild) {
  // With SIGCHLD ignored the kernel reaps children itself; the run must still notice the end.
  auto old = ::signal(SIGCHLD, SIG_IGN);
  auto r = sh("echo hi", 10s);
  ::signal(SIGCHLD, old);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->timedOut);
  EXPECT_EQ(r->out, "hi\n");
}

TEST(LinuxProcessLauncher, DetachedStartLeavesNoZombie) {
  TempDir dir;
  auto pidFile = dir.path() / "pid";
  LinuxProcessLauncher launcher;
  // The child reports its pid and parent, then lingers briefly and ends.
  auto s = launcher.startDetached("/bin/sh", {"-c", "echo $$ $PPID > pid.tmp; mv pid.tmp pid; sleep 0.3"},
                                  dir.path());
  ASSERT_TRUE(s) << s.error().text();
  auto line = waitForLine(pidFile, 5s);
  ASSERT_FALSE(line.empty());
  pid_t child = 0, parent = 0;
  std::sscanf(line.c_str(), "%d %d", &child, &parent);
  EXPECT_NE(parent, ::getpid());  // adopted, not ours to reap
  auto end = std::chrono::steady_clock::now() + 5s;
  while (processState(child) != 0 && processState(child) != 'Z' && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(10ms);
  // Nothing of it is left among our children, running or dead.
  errno = 0;
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(LinuxProcessLauncher, DetachedChildOutlivesTheProcessThatStartedIt) {
  TempDir dir;
  pid_t starter = ::fork();
  ASSERT_GE(starter, 0);
  if (starter == 0) {
    LinuxProcessLauncher launcher;
    auto s = launcher.startDetached("/bin/sh", {"-c", "sleep 0.5; echo alive > alive.tmp; mv alive.tmp alive"},
                                    dir.path());
    ::_exit(s ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(starter, &status, 0), starter);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(waitForLine(dir.path() / "alive", 5s), "alive\n");
}

TEST(LinuxProcessLauncher, DetachedStartReportsStartFailures) {
  LinuxProcessLauncher launcher;
  auto missing = launcher.startDetached("quorvel-no-such-program", {}, {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "exec: \"quorvel-no-such-program\": executable file not found in $PATH");
  auto badDir = launcher.startDetached("true", {}, "/nonexistent/quorvel");
  ASSERT_FALSE(badDir);
  EXPECT_EQ(badDir.error().text(), "chdir /nonexistent/quorvel: No such file or directory");
  errno = 0;
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
}

TEST(LinuxProcessLauncher, ChildGetsNoInheritedDescriptors) {
  // A descriptor opened without O_CLOEXEC, as a careless library might.
  int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 0);
  ASSERT_EQ(::dup2(leaked, 200), 200);
  ::close(leaked);
  auto r = sh("[ -e /proc/$$/fd/200 ] && echo open || echo closed");
  ::close(200);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "closed\n");
}

}  // namespace
}  // namespace quorvel
