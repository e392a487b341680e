#include "platform/linux_process.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/file_io.h"
#include "platform/child_process.h"
#include "platform/linux_child_watch.h"
#include "tests/support/temp_dir.h"
#include "tests/support/threads.h"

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
  std::string line;
  test::eventually([&] {
    auto text = readFile(file);
    if (!text || text->empty() || text->back() != '\n') return false;
    line = *text;
    return true;
  }, limit);
  return line;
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
  EXPECT_EQ(killed->status().error().text(), "encerrado pelo sinal SIGTERM: terminated");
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

TEST(LinuxProcessLauncher, RunReadsItsInputFromAFile) {
  TempDir dir;
  const auto input = dir.path() / "in";
  ASSERT_TRUE(writeFile(input, std::string("line 1\n\0line 2", 15)));
  LinuxProcessLauncher launcher;
  auto r = launcher.runWithDeadline({.exe = "cat", .input = input, .deadline = 5s});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->out, std::string("line 1\n\0line 2", 15));
  EXPECT_FALSE(launcher.runWithDeadline({.exe = "cat", .input = dir.path() / "missing", .deadline = 5s}));
}

TEST(LinuxProcessLauncher, RunFailsToStart) {
  LinuxProcessLauncher launcher;
  auto missing = launcher.runWithDeadline({.exe = "quorvel-no-such-program", .deadline = 5s});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "programa não encontrado: quorvel-no-such-program");

  auto badDir = launcher.runWithDeadline({.exe = "true", .workdir = "/nonexistent/quorvel", .deadline = 5s});
  ASSERT_FALSE(badDir);
  EXPECT_EQ(badDir.error().text(), "não foi possível usar a pasta de trabalho /nonexistent/quorvel: No such file or directory");

  TempDir dir;
  auto plain = dir.path() / "plain.txt";
  ASSERT_TRUE(writeFile(plain, "not a program\n", 0644));
  auto notExec = launcher.runWithDeadline({.exe = plain, .deadline = 5s});
  ASSERT_FALSE(notExec);
  EXPECT_EQ(notExec.error().text(), "não foi possível iniciar " + plain.string() + ": Permission denied");
}

// The child itself tries each place in PATH, with execvp's rules.
TEST(LinuxProcessLauncher, TheSearchRunsTheFirstPlaceThatCanRunTheProgram) {
  TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  for (const char* sub : {"plain", "folder", "c", "d", "here"}) fs::create_directories(root / sub);
  ASSERT_TRUE(writeFile(root / "plain" / "prog", "#!/bin/sh\necho plain\n", 0644));
  fs::create_directories(root / "folder" / "prog");
  for (const char* sub : {"c", "d", "here"})
    ASSERT_TRUE(writeFile(root / sub / "prog", std::string("#!/bin/sh\necho ") + sub + "\n", 0755));
  auto in = [&](const char* sub) { return (root / sub).string(); };
  struct Case {
    std::string path;
    std::string out;    // what the program found says
    std::string error;  // or why none ran
  };
  const Case cases[] = {
      {in("plain") + ":" + in("folder") + ":" + in("c") + ":" + in("d"), "c\n", ""},
      {in("d") + "/:" + in("d") + ":" + in("c"), "d\n", ""},
      // The current folder, by name or relative, is never searched.
      {".:here:" + in("c"), "c\n", ""},
      {in("plain") + ":" + in("folder"), "", "não foi possível iniciar " + in("plain") + "/prog: Permission denied"},
      {in("nowhere") + "::.", "", "programa não encontrado: prog"},
  };
  LinuxProcessLauncher launcher;
  for (const auto& c : cases) {
    ScopedEnv path("PATH", c.path);
    auto run = launcher.runWithDeadline({.exe = "prog", .workdir = root, .deadline = 10s});
    auto detached = launcher.startDetached("prog", {}, root);
    if (c.error.empty()) {
      ASSERT_TRUE(run) << c.path << ": " << run.error().text();
      EXPECT_EQ(run->out, c.out) << c.path;
      EXPECT_TRUE(detached) << c.path << ": " << detached.error().text();
    } else {
      ASSERT_FALSE(run) << c.path;
      EXPECT_EQ(run.error().text(), c.error) << c.path;
      ASSERT_FALSE(detached) << c.path;
      EXPECT_EQ(detached.error().text(), c.error) << c.path;
    }
  }
  // What callers branch on: a program that is nowhere, one that may not run.
  const std::pair<std::string, ErrorKind> kinds[] = {{in("nowhere"), ErrorKind::NotFound},
                                                     {in("plain"), ErrorKind::Denied}};
  for (const auto& [path, kind] : kinds) {
    ScopedEnv env("PATH", path);
    auto run = launcher.runWithDeadline({.exe = "prog", .deadline = 10s});
    ASSERT_FALSE(run) << path;
    EXPECT_EQ(run.error().kind(), kind) << path;
  }
}

TEST(LinuxProcessLauncher, DeadlineKillsAGrandchildHoldingThePipes) {
  auto start = std::chrono::steady_clock::now();
  // The shell exits at once; the sleep it leaves behind keeps stdout open. The
  // deadline leaves a loaded machine time to get that far.
  auto r = sh("sleep 30 & echo $!", 2s);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->timedOut);
  EXPECT_EQ(r->status().error().text(), "tempo limite excedido");
  EXPECT_LT(took, 10s);
  ASSERT_FALSE(r->out.empty());
  pid_t grandchild = std::stoi(r->out);
  EXPECT_TRUE(test::eventually([&] { return isDead(grandchild); })) << grandchild;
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

// Woken at this process's end, the group watcher must wait its turn rather
// than take the core from what still runs.
TEST(LinuxProcessLauncher, TheGroupWatcherNeverPreemptsAStart) {
  LinuxProcessLauncher launcher;
  auto run = launcher.runWithDeadline({.exe = "true"});
  ASSERT_TRUE(run) << run.error().text();
  ASSERT_GT(processGroupWatcher(), 0);
  EXPECT_EQ(::sched_getscheduler(processGroupWatcher()), SCHED_BATCH);
}

// The groups the watcher would kill, as it would read them at our end.
std::vector<long> namedGroups() {
  std::vector<long> out;
  auto table = readFile("/proc/" + std::to_string(processGroupWatcher()) + "/fd/3");
  if (!table) return out;
  std::istringstream lines(*table);
  for (long g; lines >> g;) out.push_back(g);
  return out;
}

// A group is named while its leader may run and never after it is reaped, nor
// when it never started: its id may then be someone else's.
TEST(LinuxProcessLauncher, TheWatcherNamesEachLiveGroupAndNoOther) {
  auto child = ChildProcess::start({.exe = "sleep", .args = {"100"}});
  ASSERT_TRUE(child) << child.error().text();
  ASSERT_GT(processGroupWatcher(), 0);
  EXPECT_EQ(namedGroups(), std::vector<long>{(*child)->pid()});

  TempDir dir;
  ASSERT_TRUE(writeFile(dir.path() / "plain", "not a program\n", 0644));
  LinuxProcessLauncher launcher;
  EXPECT_FALSE(launcher.runWithDeadline({.exe = dir.path() / "plain", .deadline = 5s}));
  EXPECT_FALSE(ChildProcess::start({.exe = dir.path() / "plain"}));
  auto ran = launcher.runWithDeadline({.exe = "true", .deadline = 5s});
  ASSERT_TRUE(ran) << ran.error().text();
  EXPECT_EQ(namedGroups(), std::vector<long>{(*child)->pid()});

  (*child)->kill();
  EXPECT_FALSE((*child)->wait());
  EXPECT_EQ(namedGroups(), std::vector<long>{});
}

TEST(LinuxProcessLauncher, DetachedStartLeavesNoZombie) {
  TempDir dir;
  auto pidFile = dir.path() / "pid";
  LinuxProcessLauncher launcher;
  // The child reports its pid and parent, then lingers briefly and ends.
  auto s = launcher.startDetached("/bin/sh", {"-c", "echo $$ $PPID > pid.tmp; mv pid.tmp pid; sleep 0.3"},
                                  dir.path());
  ASSERT_TRUE(s) << s.error().text();
  auto line = waitForLine(pidFile, 20s);
  ASSERT_FALSE(line.empty());
  pid_t child = 0, parent = 0;
  std::sscanf(line.c_str(), "%d %d", &child, &parent);
  // Started directly, with no process in between; reaped once it ends, so
  // nothing of it is left, running or dead.
  EXPECT_EQ(parent, ::getpid());
  EXPECT_TRUE(test::eventually([&] { return processState(child) == 0; }));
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
  EXPECT_EQ(waitForLine(dir.path() / "alive", 20s), "alive\n");
}

// What a start of a long-lived helper needs: its output in a log the caller
// opened, one descriptor kept at a given number, every other one closed, and
// a session of its own.
TEST(LinuxProcessLauncher, DetachedStartLogsKeepsOneDescriptorAndHasItsOwnSession) {
  TempDir dir;
  const fs::path logPath = dir.path() / "log";
  int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  ASSERT_GE(log, 0);
  int word[2];
  ASSERT_EQ(::pipe2(word, O_CLOEXEC), 0);
  int stray = ::open("/dev/null", O_RDONLY);  // inheritable, yet not the child's
  ASSERT_GE(stray, 0);
  const int keptAs = stray == 9 ? 8 : 9;  // the shell reads one digit
  LinuxProcessLauncher launcher;
  auto s = launcher.startDetached(
      {.exe = "/bin/sh",
       .args = {"-c",
                "read -r line < /proc/$$/stat; set -- $line; echo \"session $6\"; "
                "[ -e /proc/$$/fd/" + std::to_string(stray) + " ] && echo leaked; "
                "echo to-stderr >&2; printf kept >&" + std::to_string(keptAs)},
       .workdir = dir.path(),
       .logFd = log,
       .keptFd = word[1],
       .keptFdAs = keptAs});
  ::close(log);
  ::close(word[1]);
  ::close(stray);
  ASSERT_TRUE(s) << s.error().text();
  // The kept end reaches the child alone: the word comes, then the end of file once it exits.
  std::string said;
  for (;;) {
    pollfd p{word[0], POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 5000), 1);
    char buf[64];
    ssize_t n = ::read(word[0], buf, sizeof buf);
    if (n <= 0) break;
    said.append(buf, static_cast<size_t>(n));
  }
  ::close(word[0]);
  EXPECT_EQ(said, "kept");
  const std::string logged = readFile(logPath).value_or("");
  long session = 0;
  ASSERT_EQ(std::sscanf(logged.c_str(), "session %ld\n", &session), 1) << logged;
  EXPECT_NE(session, static_cast<long>(::getsid(0)));
  EXPECT_EQ(logged.substr(logged.find('\n') + 1), "to-stderr\n");
}

TEST(LinuxProcessLauncher, DetachedStartReportsStartFailures) {
  LinuxProcessLauncher launcher;
  auto missing = launcher.startDetached("quorvel-no-such-program", {}, {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "programa não encontrado: quorvel-no-such-program");
  auto badDir = launcher.startDetached("true", {}, "/nonexistent/quorvel");
  ASSERT_FALSE(badDir);
  EXPECT_EQ(badDir.error().text(), "não foi possível usar a pasta de trabalho /nonexistent/quorvel: No such file or directory");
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

// Processes whose command line holds the marker (a number no other sleep uses).
std::vector<ProcessEntry> withMarker(const std::string& marker) {
  std::vector<ProcessEntry> out;
  for (auto& p : listProcesses())
    for (const auto& a : p.args)
      if (a == marker) out.push_back(p);
  return out;
}

// A process that ends under the read makes it fail (ESRCH, from the middle of
// a read). Our own memory file opens and then fails its read (EIO: nothing is
// mapped at 0), so in a tree laid out like /proc it stands for such a file.
TEST(ListProcesses, LeavesOutWhatCannotBeReadAndGoesOn) {
  TempDir proc;
  const auto put = [&](const std::string& file, std::string_view bytes) {
    std::filesystem::create_directories((proc.path() / file).parent_path());
    ASSERT_TRUE(writeFile(proc.path() / file, bytes));
  };
  std::filesystem::create_directories(proc.path() / "10");
  std::filesystem::create_symlink("/proc/self/mem", proc.path() / "10" / "cmdline");  // ended under the read
  put("11/cmdline", std::string_view("php\0-S\0r.php\0", 13));
  put("11/comm", "php\n");
  put("12/cmdline", "");  // a kernel thread
  put("13/cmdline", std::string_view("sh\0", 3));
  std::filesystem::create_symlink("/proc/self/mem", proc.path() / "13" / "comm");
  put("self/cmdline", std::string_view("x\0", 2));
  auto listed = listProcesses(proc.path());
  std::sort(listed.begin(), listed.end(), [](const auto& a, const auto& b) { return a.pid < b.pid; });
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].pid, 11);
  EXPECT_EQ(listed[0].name, "php");
  EXPECT_EQ(listed[0].args, (std::vector<std::string>{"php", "-S", "r.php"}));
  EXPECT_EQ(listed[1].pid, 13);
  EXPECT_EQ(listed[1].name, "");
}

TEST(LinuxProcessLauncher, LimitEndsTheWholeGroupWithinASecond) {
  const std::string marker = "100." + std::to_string(::getpid());
  LinuxProcessLauncher launcher;
  auto start = std::chrono::steady_clock::now();
  auto r = launcher.runWithDeadline({.exe = "sh",
                                     .args = {"-c", "sleep " + marker + " & sleep " + marker},
                                     .deadline = 1s,
                                     .termGrace = 250ms});
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->timedOut);
  EXPECT_EQ(r->signal, SIGTERM);
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 1800ms);
  EXPECT_TRUE(test::eventually([&] { return withMarker(marker).empty(); }, 20s, 10ms));
}

TEST(LinuxProcessLauncher, TermComesFirstAndKillAfterTheGrace) {
  LinuxProcessLauncher launcher;
  // One that answers SIGTERM gets to say goodbye.
  auto polite = launcher.runWithDeadline(
      {.exe = "sh", .args = {"-c", "trap 'echo bye; exit 7' TERM; echo hi; sleep 30 & wait"}, .deadline = 500ms,
       .termGrace = 2s});
  ASSERT_TRUE(polite);
  EXPECT_TRUE(polite->timedOut);
  EXPECT_EQ(polite->exitCode, 7);
  EXPECT_EQ(polite->out, "hi\nbye\n");
  // One that ignores it is killed once the grace is over.
  auto start = std::chrono::steady_clock::now();
  auto stubborn = launcher.runWithDeadline(
      {.exe = "sh", .args = {"-c", "trap '' TERM; while :; do sleep 0.05; done"}, .deadline = 300ms,
       .termGrace = 300ms});
  ASSERT_TRUE(stubborn);
  EXPECT_EQ(stubborn->signal, SIGKILL);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

TEST(LinuxProcessLauncher, AHelperThatLeftTheSessionCannotHoldTheRun) {
  const std::string marker = "101." + std::to_string(::getpid());
  LinuxProcessLauncher launcher;
  auto start = std::chrono::steady_clock::now();
  auto r = launcher.runWithDeadline({.exe = "sh",
                                     .args = {"-c", "setsid sleep " + marker + " & sleep 30"},
                                     .deadline = 1s,
                                     .termGrace = 250ms});
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->timedOut);
  EXPECT_LT(took, 2200ms);
  // It still holds the pipe's other end; it is ours to end here.
  auto left = withMarker(marker);
  EXPECT_EQ(left.size(), 1u);
  for (const auto& p : left) ::kill(p.pid, SIGKILL);
}

TEST(LinuxProcessLauncher, OutputPastTheLimitIsDrainedAndDropped) {
  LinuxProcessLauncher launcher;
  auto r = launcher.runWithDeadline({.exe = "sh",
                                     .args = {"-c", "head -c 5000000 /dev/zero; echo small >&2"},
                                     .deadline = 30s,
                                     .outputLimit = 1 << 20});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->exitCode, 0);  // never blocked on a full pipe
  EXPECT_EQ(r->out.size(), size_t{1} << 20);
  EXPECT_TRUE(r->outCut);
  EXPECT_EQ(r->err, "small\n");
  EXPECT_FALSE(r->errCut);
}

TEST(LinuxProcessLauncher, DetachedLaunchGivesTheStartedProcessId) {
  TempDir dir;
  LinuxProcessLauncher launcher;
  auto pid = launcher.launchDetached(
      {.exe = "/bin/sh", .args = {"-c", "echo $$ > pid.tmp; mv pid.tmp pid"}, .workdir = dir.path()});
  ASSERT_TRUE(pid) << pid.error().text();
  EXPECT_EQ(waitForLine(dir.path() / "pid", 20s), std::to_string(*pid) + "\n");
  auto missing = launcher.launchDetached({.exe = "quorvel-no-such-program"});
  ASSERT_FALSE(missing);
}

TEST(VisibleTerminalCommand, TakesTheFirstKnownEmulatorInItsOwnForm) {
  struct Case {
    std::vector<const char*> installed;
    const char* chosen;
    const char* separator;
  };
  const Case cases[] = {
      {{"xterm", "konsole", "gnome-terminal", "x-terminal-emulator"}, "x-terminal-emulator", "-e"},
      {{"xterm", "konsole", "gnome-terminal"}, "gnome-terminal", "--"},
      {{"xterm", "konsole"}, "konsole", "-e"},
      {{"xterm"}, "xterm", "-e"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    for (const char* name : c.installed) ASSERT_TRUE(writeFile(dir.path() / name, "#!/bin/sh\n", 0755));
    ScopedEnv path("PATH", dir.path().string());
    auto t = visibleTerminalCommand("cmd.exe", {"/k", "a b.bat"});
    ASSERT_TRUE(t) << c.chosen << ": " << t.error().text();
    EXPECT_EQ(t->exe, dir.path() / c.chosen);
    EXPECT_EQ(t->args, (std::vector<std::string>{c.separator, "cmd.exe", "/k", "a b.bat"})) << c.chosen;
  }
  TempDir empty;
  ScopedEnv path("PATH", empty.path().string());
  auto none = visibleTerminalCommand("cmd.exe", {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "nenhum terminal encontrado (x-terminal-emulator, gnome-terminal, konsole ou xterm)");
}

TEST(LinuxProcessLauncher, DetachedStartsDoNotInterruptOtherThreadsTimedReads) {
  // A read with a receive limit fails with EINTR on any signal that reaches
  // its thread, even one that is then dropped.
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  timeval limit{5, 0};
  ASSERT_EQ(::setsockopt(pair[0], SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit), 0);
  std::atomic<int> interrupted{0};
  std::thread reader([&] {
    char c;
    for (;;) {
      ssize_t n = ::recv(pair[0], &c, 1, 0);
      if (n < 0 && errno == EINTR) {
        ++interrupted;
        continue;
      }
      break;  // the end byte, or the limit
    }
  });
  LinuxProcessLauncher launcher;
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(launcher.startDetached("true", {}, {}));
  ASSERT_EQ(::send(pair[1], "x", 1, 0), 1);
  reader.join();
  ::close(pair[0]);
  ::close(pair[1]);
  EXPECT_EQ(interrupted.load(), 0);
}

}  // namespace
}  // namespace quorvel
