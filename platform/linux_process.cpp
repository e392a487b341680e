#include "platform/linux_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace quorvel {
namespace fs = std::filesystem;
namespace {

using SteadyClock = std::chrono::steady_clock;

std::string sysText(int err) { return std::strerror(err); }

// Owns one descriptor; closes it when dropped.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// Moves a fresh descriptor above the standard three, so that dup2 onto 0-2 in
// the child can never clobber another of ours when the parent runs without them.
Result<Fd> aboveStdio(int fd, std::string_view what) {
  if (fd < 0) return fail(std::string(what) + ": " + sysText(errno));
  if (fd > 2) return Fd(fd);
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  int err = errno;
  ::close(fd);
  if (moved < 0) return fail(std::string(what) + ": " + sysText(err));
  return Fd(moved);
}

struct Pipe {
  Fd read, write;
};

Result<Pipe> makePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail("pipe: " + sysText(errno));
  auto r = aboveStdio(fds[0], "pipe");
  auto w = aboveStdio(fds[1], "pipe");
  if (!r) return std::unexpected(r.error());
  if (!w) return std::unexpected(w.error());
  return Pipe{std::move(*r), std::move(*w)};
}

Result<Fd> openDevNull() { return aboveStdio(::open("/dev/null", O_RDWR | O_CLOEXEC), "open /dev/null"); }

// Everything the child needs, prepared before fork: after fork only
// async-signal-safe calls are allowed, so nothing here allocates.
struct ChildPlan {
  const char* exe = nullptr;
  std::vector<char*> argv;
  const char* workdir = nullptr;
  int stdio[3] = {-1, -1, -1};
  int report = -1;  // write end of the exec-failure pipe
  bool newSession = false;
};

enum Stage : int { kChdir = 1, kExec = 2, kFork = 3 };

[[noreturn]] void failChild(int reportFd, int stage) {
  int msg[2] = {stage, errno};
  [[maybe_unused]] ssize_t n = ::write(reportFd, msg, sizeof msg);
  ::_exit(127);
}

[[noreturn]] void execChild(const ChildPlan& plan) {
  for (int target = 0; target < 3; ++target) ::dup2(plan.stdio[target], target);
  if (plan.workdir && ::chdir(plan.workdir) != 0) failChild(plan.report, kChdir);
  // Ignored signals and blocked masks survive exec; the child should start clean.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig)
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // Descriptors opened elsewhere without O_CLOEXEC (listening sockets above
  // all) must not leak into a child that may outlive us.
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0)
    for (int fd = 3; fd < 65536; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  ::execve(plan.exe, plan.argv.data(), environ);
  failChild(plan.report, kExec);
}

// Reads the child's failure report: nothing when exec succeeded (the pipe
// closed on exec), else the stage and errno it wrote.
Status readReport(Fd& report, const ChildPlan& plan) {
  int msg[2] = {0, 0};
  size_t got = 0;
  while (got < sizeof msg) {
    ssize_t n = ::read(report.get(), reinterpret_cast<char*>(msg) + got, sizeof msg - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  report.reset();
  if (got < sizeof msg) return ok();
  switch (msg[0]) {
    case kChdir: return fail(std::string("chdir ") + plan.workdir + ": " + sysText(msg[1]));
    case kFork: return fail("fork: " + sysText(msg[1]));
    default: return fail(std::string("fork/exec ") + plan.exe + ": " + sysText(msg[1]));
  }
}

enum class Waited { kRunning, kEnded, kLost };

// Reaps the child. kLost: someone else reaped it already (SIGCHLD ignored, a
// waitpid(-1) elsewhere), so its status is unknown but it is gone all the same.
Waited waitChild(pid_t pid, int& status, int flags = 0) {
  pid_t r;
  do r = ::waitpid(pid, &status, flags);
  while (r < 0 && errno == EINTR);
  if (r == pid) return Waited::kEnded;
  if (r < 0) return Waited::kLost;
  return Waited::kRunning;
}

void waitChild(pid_t pid) {
  int status = 0;
  waitChild(pid, status);
}

void recordStatus(int status, ProcessOutcome& out) {
  if (WIFEXITED(status)) out.exitCode = WEXITSTATUS(status);
  else if (WIFSIGNALED(status)) out.signal = WTERMSIG(status);
}

struct Prepared {
  std::string exe;
  std::vector<std::string> argStore;
  std::string workdir;
  ChildPlan plan;
};

Result<Prepared> prepare(const fs::path& exe, const std::vector<std::string>& args, const fs::path& workdir) {
  auto found = findExecutable(exe);
  if (!found) return std::unexpected(found.error());
  Prepared p;
  p.exe = found->string();
  p.argStore.reserve(args.size() + 1);
  p.argStore.push_back(exe.string());
  for (const auto& a : args) p.argStore.push_back(a);
  p.workdir = workdir.string();
  return p;
}

// The plan points into `p`, so it is filled only once `p` has its final address.
void bindPlan(Prepared& p) {
  p.plan.exe = p.exe.c_str();
  p.plan.argv.clear();
  for (auto& a : p.argStore) p.plan.argv.push_back(a.data());
  p.plan.argv.push_back(nullptr);
  p.plan.workdir = p.workdir.empty() ? nullptr : p.workdir.c_str();
}

class Reader {
 public:
  Reader(Fd fd, std::string& sink) : fd_(std::move(fd)), sink_(&sink) {}
  bool open() const { return static_cast<bool>(fd_); }
  int fd() const { return fd_.get(); }
  // Reads what is there; closes on end of file or error.
  void pump() {
    std::array<char, 65536> buf;
    ssize_t n = ::read(fd_.get(), buf.data(), buf.size());
    if (n > 0) sink_->append(buf.data(), static_cast<size_t>(n));
    else if (n == 0 || (errno != EINTR && errno != EAGAIN)) fd_.reset();
  }
  void close() { fd_.reset(); }

 private:
  Fd fd_;
  std::string* sink_;
};

}  // namespace

Status ProcessOutcome::status() const {
  if (timedOut) return fail("deadline exceeded");
  if (signal != 0) {
    std::string name = ::sigdescr_np(signal) ? ::sigdescr_np(signal) : "signal " + std::to_string(signal);
    if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
    return fail("signal: " + name);
  }
  if (exitCode != 0) return fail("exit status " + std::to_string(exitCode));
  return ok();
}

Result<fs::path> findExecutable(const fs::path& exe) {
  auto name = exe.string();
  if (name.empty()) return fail("exec: no command");
  if (name.find('/') != std::string::npos) return exe;
  const char* pathEnv = std::getenv("PATH");
  std::string_view dirs = pathEnv ? pathEnv : "/usr/local/bin:/usr/bin:/bin";
  while (!dirs.empty()) {
    auto cut = dirs.find(':');
    auto dir = dirs.substr(0, cut);
    dirs = cut == std::string_view::npos ? std::string_view() : dirs.substr(cut + 1);
    // An empty element would mean the current folder, which is never searched.
    if (dir.empty()) continue;
    fs::path candidate = fs::path(dir) / name;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
  }
  return fail("exec: \"" + name + "\": executable file not found in $PATH");
}

Status LinuxProcessLauncher::startDetached(const fs::path& exe, const std::vector<std::string>& args,
                                           const fs::path& workdir) {
  auto prepared = prepare(exe, args, workdir);
  if (!prepared) return std::unexpected(prepared.error());
  auto& p = *prepared;
  bindPlan(p);
  auto devNull = openDevNull();
  if (!devNull) return std::unexpected(devNull.error());
  auto report = makePipe();
  if (!report) return std::unexpected(report.error());
  p.plan.stdio[0] = p.plan.stdio[1] = p.plan.stdio[2] = devNull->get();
  p.plan.report = report->write.get();

  // Double fork: the middle process exits at once and is reaped here, so the
  // program is adopted by init and never becomes our zombie; setsid keeps it
  // alive when our session or terminal goes.
  pid_t middle = ::fork();
  if (middle < 0) return fail("fork: " + sysText(errno));
  if (middle == 0) {
    ::setsid();
    pid_t child = ::fork();
    if (child < 0) failChild(p.plan.report, kFork);
    if (child > 0) ::_exit(0);
    execChild(p.plan);
  }
  report->write.reset();
  waitChild(middle);
  return readReport(report->read, p.plan);
}

Result<ProcessOutcome> LinuxProcessLauncher::runWithDeadline(const ProcessRun& run) {
  auto prepared = prepare(run.exe, run.args, run.workdir);
  if (!prepared) return std::unexpected(prepared.error());
  auto& p = *prepared;
  bindPlan(p);
  auto devNull = openDevNull();
  if (!devNull) return std::unexpected(devNull.error());
  auto outPipe = makePipe();
  if (!outPipe) return std::unexpected(outPipe.error());
  Pipe errPipe;
  if (!run.mergeOutput) {
    auto e = makePipe();
    if (!e) return std::unexpected(e.error());
    errPipe = std::move(*e);
  }
  auto report = makePipe();
  if (!report) return std::unexpected(report.error());
  p.plan.stdio[0] = devNull->get();
  p.plan.stdio[1] = outPipe->write.get();
  p.plan.stdio[2] = run.mergeOutput ? outPipe->write.get() : errPipe.write.get();
  p.plan.report = report->write.get();

  const auto start = SteadyClock::now();
  pid_t pid = ::fork();
  if (pid < 0) return fail("fork: " + sysText(errno));
  if (pid == 0) {
    // A group of its own, so the deadline reaches everything it starts.
    ::setpgid(0, 0);
    execChild(p.plan);
  }
  ::setpgid(pid, pid);  // also here: whichever side runs first wins the race
  report->write.reset();
  outPipe->write.reset();
  errPipe.write.reset();
  devNull->reset();
  if (auto s = readReport(report->read, p.plan); !s) {
    waitChild(pid);
    return std::unexpected(s.error());
  }

  ProcessOutcome out;
  Reader readers[2] = {Reader(std::move(outPipe->read), out.out), Reader(std::move(errPipe.read), out.err)};
  Fd pidFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  bool exited = false;
  auto reapIfDone = [&] {
    int status = 0;
    auto w = waitChild(pid, status, WNOHANG);
    if (w == Waited::kEnded) recordStatus(status, out);
    if (w != Waited::kRunning) exited = true;
  };

  auto pollAll = [&](int timeoutMs) {
    pollfd fds[3];
    nfds_t n = 0;
    for (auto& r : readers)
      if (r.open()) fds[n++] = {r.fd(), POLLIN, 0};
    bool watchPid = !exited && pidFd;
    if (watchPid) fds[n++] = {pidFd.get(), POLLIN, 0};
    // Without a pidfd the exit is noticed by polling every 20 ms.
    if (!exited && !pidFd && (timeoutMs < 0 || timeoutMs > 20)) timeoutMs = 20;
    int ready = ::poll(fds, n, timeoutMs);
    if (ready <= 0) {
      if (!exited) reapIfDone();
      return;
    }
    nfds_t k = 0;
    for (auto& r : readers) {
      if (!r.open()) continue;
      if (fds[k].revents) r.pump();
      ++k;
    }
    if (!exited) reapIfDone();
  };

  auto openReaders = [&] { return readers[0].open() || readers[1].open(); };
  while (openReaders() || !exited) {
    int timeoutMs = -1;
    if (run.deadline.count() > 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(start + run.deadline - SteadyClock::now());
      if (left.count() <= 0) {
        out.timedOut = true;
        break;
      }
      timeoutMs = static_cast<int>(left.count()) + 1;
    }
    pollAll(timeoutMs);
  }

  if (out.timedOut) {
    ::kill(-pid, SIGKILL);
    // What the killed group wrote last is still worth having, but a helper that
    // escaped into a session of its own must not hold us here.
    auto graceEnd = SteadyClock::now() + std::chrono::milliseconds(500);
    while (openReaders() && SteadyClock::now() < graceEnd) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(graceEnd - SteadyClock::now());
      pollAll(static_cast<int>(left.count()) + 1);
    }
    for (auto& r : readers) r.close();
    if (!exited) {
      int status = 0;
      if (waitChild(pid, status) == Waited::kEnded) recordStatus(status, out);
    }
  }
  return out;
}

ProcessLauncher& systemProcessLauncher() {
  static LinuxProcessLauncher launcher;
  return launcher;
}

}  // namespace quorvel
