#include "platform/linux_process.h"

#include <dirent.h>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "base/descriptor.h"
#include "base/file_io.h"
#include "platform/child_process.h"
#include "platform/linux_child_watch.h"

extern char** environ;

namespace quorvel {
namespace fs = std::filesystem;
namespace {

using SteadyClock = std::chrono::steady_clock;

std::string sysText(int err) { return std::strerror(err); }

using Fd = UniqueFd;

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

// Where a program named without "/" may be, in PATH's order: each folder
// once, and only absolute ones. An empty element would mean the current
// folder, and a relative one a folder below it, which are never searched.
std::vector<std::string> searchedPlaces(const std::string& name) {
  const char* pathEnv = std::getenv("PATH");
  std::string_view dirs = pathEnv ? pathEnv : "/usr/local/bin:/usr/bin:/bin";
  std::vector<std::string_view> seen;
  std::vector<std::string> out;
  while (!dirs.empty()) {
    auto cut = dirs.find(':');
    auto dir = dirs.substr(0, cut);
    dirs = cut == std::string_view::npos ? std::string_view() : dirs.substr(cut + 1);
    while (dir.size() > 1 && dir.back() == '/') dir.remove_suffix(1);
    if (dir.empty() || dir.front() != '/' || std::find(seen.begin(), seen.end(), dir) != seen.end()) continue;
    seen.push_back(dir);
    out.push_back(dir == "/" ? "/" + name : std::string(dir) + "/" + name);
  }
  return out;
}

Error notFound(const std::string& name) { return Error("programa não encontrado: " + name, ErrorKind::NotFound); }

struct Prepared {
  std::string name;                 // as asked for
  std::vector<std::string> places;  // where the child tries it, in order
  std::vector<const char*> placePtrs;
  std::vector<std::string> argStore;
  std::vector<char*> argv;
  std::string workdir;
  const char* dir() const { return workdir.empty() ? nullptr : workdir.c_str(); }
};

// The places to try the program, its arguments laid out for exec, and the
// folder checked beforehand: the child's failed chdir and failed exec would
// read alike. The PATH search itself is the child's, as posix_spawnp does
// it: one exec tried per place costs less than looking at each first.
Result<Prepared> prepare(const fs::path& exe, const std::vector<std::string>& args, const fs::path& workdir) {
  Prepared p;
  p.name = exe.string();
  if (p.name.empty()) return fail("nenhum programa informado", ErrorKind::Invalid);
  if (p.name.find('/') != std::string::npos) p.places = {p.name};
  else p.places = searchedPlaces(p.name);
  if (p.places.empty()) return std::unexpected(notFound(p.name));
  for (const auto& place : p.places) p.placePtrs.push_back(place.c_str());
  p.argStore.reserve(args.size() + 1);
  p.argStore.push_back(exe.string());
  for (const auto& a : args) p.argStore.push_back(a);
  for (auto& a : p.argStore) p.argv.push_back(a.data());
  p.argv.push_back(nullptr);
  p.workdir = workdir.string();
  if (!p.workdir.empty()) {
    struct stat st {};
    int err = 0;
    if (::stat(p.workdir.c_str(), &st) != 0) err = errno;
    else if (!S_ISDIR(st.st_mode)) err = ENOTDIR;
    else if (::access(p.workdir.c_str(), X_OK) != 0) err = errno;
    if (err != 0) return fail("não foi possível usar a pasta de trabalho " + p.workdir + ": " + sysText(err));
  }
  return p;
}

// `place`: the index of the place whose exec failed with `err`. A search
// that found the program nowhere reads as the search did before the start.
Status spawnFailure(const Prepared& p, int err, int place) {
  const bool searched = p.name.find('/') == std::string::npos;
  if (searched && (err == ENOENT || err == ENOTDIR)) return std::unexpected(notFound(p.name));
  const std::string& path = p.places[static_cast<size_t>(std::clamp(place, 0, static_cast<int>(p.places.size()) - 1))];
  return fail("não foi possível iniciar " + path + ": " + sysText(err), errnoKind(err));
}

// This process's environment with the given variables set or replaced, laid out for exec.
class Environment {
 public:
  explicit Environment(const std::vector<std::pair<std::string, std::string>>& set) {
    if (set.empty()) return;
    for (char** e = environ; *e; ++e) {
      std::string_view entry(*e);
      bool replaced = false;
      for (const auto& [name, value] : set) replaced = replaced || entry.starts_with(name + "=");
      if (!replaced) vars_.emplace_back(entry);
    }
    for (const auto& [name, value] : set) vars_.push_back(name + "=" + value);
    for (auto& v : vars_) envp_.push_back(v.data());
    envp_.push_back(nullptr);
    custom_ = true;
  }
  char* const* get() const { return custom_ ? envp_.data() : environ; }

 private:
  std::vector<std::string> vars_;
  std::vector<char*> envp_;
  bool custom_ = false;
};

// A start of our own, one process creation like posix_spawn's, for what
// posix_spawn cannot do:
//  - keep SIGCHLD open in the starting thread (posix_spawn blocks every
//    signal while it starts the child; a child ending meanwhile then leaves
//    its SIGCHLD pending for another thread, whose timed socket calls fail
//    with EINTR);
//  - give a bounded run SIGKILL when its starter goes, set before its exec,
//    so that no kill of the program at any point lets it run on (the group
//    watcher, told only after the start, reaches what it started later).
struct QuietStart {
  const char* const* places;  // tried in order, as execvp does
  int placeCount;
  char* const* argv;
  char* const* envp;
  int stdio[3];
  int kept = -1;  // -1: none
  int keptAs = 3;
  const char* dir = nullptr;  // nullptr: ours
  bool session = false;       // a session of its own, else a group of its own
  pid_t dieWith = 0;          // the starter whose end kills it; 0: none
  GroupSlot group;            // where the child names its group to the watcher, before the exec
  int error = 0;              // the errno of a failed start, set by the child
  int failedPlace = 0;        // the place that `error` is about
};

[[noreturn]] void failStart(QuietStart* q, int err) {
  q->error = err;
  ::_exit(127);
}

// Runs in the child, on its own stack and in our memory until the exec: only
// system calls, nothing that takes a lock or allocates.
int runQuietChild(void* arg) {
  auto* q = static_cast<QuietStart*>(arg);
  // Every handler back to its default before any signal is let in: a handler
  // of ours must never run in this shared memory.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig)
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (q->session) ::setsid();
  else ::setpgid(0, 0);
  // Named by the child itself: no kill of the program after the start can
  // come before the watcher knows the group.
  if (q->group.fd >= 0) {
    char line[kGroupSlotBytes];
    int at = kGroupSlotBytes - 1;
    line[at] = '\n';
    for (unsigned v = static_cast<unsigned>(::getpid()); v > 0 || at == kGroupSlotBytes - 1; v /= 10)
      line[--at] = static_cast<char>('0' + v % 10);
    while (at > 0) line[--at] = ' ';
    (void)!::pwrite(q->group.fd, line, sizeof line, q->group.offset);
  }
  if (q->dieWith > 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // Gone already, before the death signal was set.
    if (::getppid() != q->dieWith) ::_exit(127);
  }
  for (int target = 0; target < 3; ++target)
    if (::dup2(q->stdio[target], target) < 0) failStart(q, errno);
  if (q->kept >= 0 && ::dup2(q->kept, q->keptAs) < 0) failStart(q, errno);
  if (q->kept >= 0)
    for (int fd = 3; fd < q->keptAs; ++fd) ::close(fd);
  const int first = q->kept >= 0 ? q->keptAs + 1 : 3;
  if (q->dir && ::chdir(q->dir) != 0) failStart(q, errno);
  // Descriptors opened elsewhere without O_CLOEXEC (listening sockets above
  // all) must not leak into a child that may outlive us.
  if (::syscall(SYS_close_range, first, ~0U, 0) != 0)
    for (int fd = first; fd < 65536; ++fd) ::close(fd);
  // execvp's rules: a place where it is not goes on to the next; one where
  // it may not run goes on too, but is what is reported when no place runs
  // it; any other failure ends the search. The parent reads `error` as a
  // failed start, so it is set only once no place is left.
  int denied = -1, last = ENOENT, lastPlace = 0;
  for (int i = 0; i < q->placeCount; ++i) {
    ::execve(q->places[i], q->argv, q->envp);
    last = errno;
    lastPlace = i;
    if (last == EACCES) {
      if (denied < 0) denied = i;
      continue;
    }
    if (last != ENOENT && last != ENOTDIR && last != ESTALE && last != ENODEV && last != ETIMEDOUT) break;
  }
  const bool onlyDenied = denied >= 0 && (last == EACCES || last == ENOENT || last == ENOTDIR || last == ESTALE ||
                                          last == ENODEV || last == ETIMEDOUT);
  q->failedPlace = onlyDenied ? denied : lastPlace;
  failStart(q, onlyDenied ? EACCES : last);
}

constexpr size_t kQuietStack = 64 * 1024;

// The child's stack, kept by each thread that starts children: the child
// leaves it before this thread goes on (CLONE_VFORK), so the next start may
// use it again. A mapping made and unmapped for every start costs more than
// the start itself while other threads of ours run: the unmapping waits for
// each core that runs one of them to drop its view of our memory.
class QuietStack {
 public:
  QuietStack() = default;
  ~QuietStack() {
    if (base_) ::munmap(base_, kQuietStack);
  }
  QuietStack(const QuietStack&) = delete;
  QuietStack& operator=(const QuietStack&) = delete;
  // Its top, mapped on first use (and again after a failed try).
  Result<char*> top() {
    if (!base_) {
      void* p = ::mmap(nullptr, kQuietStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
      if (p == MAP_FAILED) return fail("mmap: " + sysText(errno));
      base_ = p;
    }
    return static_cast<char*>(base_) + kQuietStack;
  }

 private:
  void* base_ = nullptr;
};

// The child's id; a failed exec is in `start.error` (the child then reaped).
// `exitSignal`: what its end sends us, should it end before an exec.
Result<pid_t> startQuietly(QuietStart& start, int exitSignal) {
  thread_local QuietStack stack;
  auto top = stack.top();
  if (!top) return fail(top.error());
  // No handler of ours may run in the child before it has reset them all.
  // SIGCHLD (which the program never handles) stays open: blocked, the end of
  // another child would stay pending for the process, wake another thread and
  // fail its timed socket calls with EINTR; open, it is dropped at once.
  sigset_t all, old;
  ::sigfillset(&all);
  ::sigdelset(&all, SIGCHLD);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  // CLONE_VM: no copy of our memory; CLONE_VFORK: we go on once it has exec'd
  // or ended; the low byte: the signal its end sends.
  const pid_t pid = ::clone(runQuietChild, *top, CLONE_VM | CLONE_VFORK | exitSignal, &start);
  const int cloneErr = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) {
    dropGroupSlot(start.group);
    return fail("fork: " + sysText(cloneErr));
  }
  if (start.error != 0) {
    // A start that failed names no group: once reaped, its id may be someone else's.
    dropGroupSlot(start.group);
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  holdGroupSlot(start.group, pid);
  return pid;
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

void recordStatus(int status, ProcessOutcome& out) {
  if (WIFEXITED(status)) out.exitCode = WEXITSTATUS(status);
  else if (WIFSIGNALED(status)) out.signal = WTERMSIG(status);
}

class Reader {
 public:
  // Past `limit` bytes (0: none) what comes is read and dropped, so the child
  // never blocks on a full pipe and our memory stays bounded.
  Reader(Fd fd, std::string& sink, size_t limit, bool& cut)
      : fd_(std::move(fd)), sink_(&sink), limit_(limit), cut_(&cut) {}
  bool open() const { return static_cast<bool>(fd_); }
  int fd() const { return fd_.get(); }
  // Reads what is there; closes on end of file or error.
  void pump() {
    std::array<char, 65536> buf;
    ssize_t n = ::read(fd_.get(), buf.data(), buf.size());
    if (n > 0) {
      size_t take = static_cast<size_t>(n);
      if (limit_ > 0 && sink_->size() + take > limit_) {
        take = limit_ - sink_->size();
        *cut_ = true;
      }
      // Past 1 MiB a bounded buffer goes to its bound at once: doubling would
      // leave the heap holding every smaller copy as well.
      if (limit_ > 0 && sink_->size() + take > sink_->capacity() && sink_->capacity() >= (1u << 20))
        sink_->reserve(limit_);
      sink_->append(buf.data(), take);
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
      fd_.reset();
    }
  }
  void close() { fd_.reset(); }
  // Gives back the room the jump to the bound left unused.
  void fit() {
    if (limit_ > 0 && sink_->capacity() > 2 * sink_->size() + 4096) sink_->shrink_to_fit();
  }

 private:
  Fd fd_;
  std::string* sink_;
  size_t limit_;
  bool* cut_;
};

}  // namespace

Status ProcessOutcome::status() const {
  if (timedOut) return fail("tempo limite excedido");
  if (signal != 0) {
    // The system's own description after the signal's name: "encerrado pelo sinal SIGKILL: killed".
    const char* abbrev = ::sigabbrev_np(signal);
    std::string name = abbrev ? "SIG" + std::string(abbrev) : std::to_string(signal);
    std::string what = ::sigdescr_np(signal) ? ::sigdescr_np(signal) : "signal " + std::to_string(signal);
    if (!what.empty()) what[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(what[0])));
    return fail("encerrado pelo sinal " + name + ": " + what);
  }
  if (exitCode != 0) return fail("exit status " + std::to_string(exitCode));
  return ok();
}

Result<fs::path> findExecutable(const fs::path& exe) {
  auto name = exe.string();
  if (name.empty()) return fail("nenhum programa informado", ErrorKind::Invalid);
  if (name.find('/') != std::string::npos) return exe;
  for (const auto& candidate : searchedPlaces(name)) {
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
      return fs::path(candidate);
  }
  return std::unexpected(notFound(name));
}

Status LinuxProcessLauncher::startDetached(const DetachedRun& run) {
  if (auto pid = launchDetached(run); !pid) return std::unexpected(pid.error());
  return ok();
}

Result<int> LinuxProcessLauncher::launchDetached(const DetachedRun& run) {
  if (run.keptFd >= 0 && run.keptFdAs < 3) return fail("a kept descriptor goes above the standard three");
  auto prepared = prepare(run.exe, run.args, run.workdir);
  if (!prepared) return std::unexpected(prepared.error());
  readyToReap();
  // Copies of the caller's descriptors above every target, closed on our side when done.
  const int floor = run.keptFd >= 0 ? run.keptFdAs + 1 : 3;
  auto above = [floor](int fd, std::string_view what) -> Result<Fd> {
    int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, floor);
    if (copy < 0) return fail(std::string(what) + ": " + sysText(errno));
    return Fd(copy);
  };
  auto devNull = openDevNull();
  if (!devNull) return std::unexpected(devNull.error());
  auto input = above(devNull->get(), "open /dev/null");
  if (!input) return std::unexpected(input.error());
  auto output = above(run.logFd >= 0 ? run.logFd : devNull->get(), "log");
  if (!output) return std::unexpected(output.error());
  Fd kept;
  if (run.keptFd >= 0) {
    auto copy = above(run.keptFd, "kept descriptor");
    if (!copy) return std::unexpected(copy.error());
    kept = std::move(*copy);
  }
  QuietStart start{.places = prepared->placePtrs.data(),
                   .placeCount = static_cast<int>(prepared->placePtrs.size()),
                   .argv = prepared->argv.data(),
                   .envp = environ,
                   .stdio = {input->get(), output->get(), output->get()},
                   .kept = kept.get(),
                   .keptAs = run.keptFdAs,
                   .dir = prepared->dir(),
                   .session = true,
                   .group = {}};
  auto pid = startQuietly(start, SIGCHLD);
  if (!pid) return fail(pid.error());
  if (start.error != 0) return std::unexpected(spawnFailure(*prepared, start.error, start.failedPlace).error());
  reapWhenEnded(*pid);
  return static_cast<int>(*pid);
}

Result<ProcessOutcome> LinuxProcessLauncher::runWithDeadline(const ProcessRun& run) {
  auto prepared = prepare(run.exe, run.args, run.workdir);
  if (!prepared) return std::unexpected(prepared.error());
  auto stdinFd = run.input.empty() ? openDevNull()
                                   : aboveStdio(::open(run.input.c_str(), O_RDONLY | O_CLOEXEC),
                                                "open " + run.input.string());
  if (!stdinFd) return std::unexpected(stdinFd.error());
  auto outPipe = makePipe();
  if (!outPipe) return std::unexpected(outPipe.error());
  Pipe errPipe;
  if (!run.mergeOutput) {
    auto e = makePipe();
    if (!e) return std::unexpected(e.error());
    errPipe = std::move(*e);
  }
  const int stdio[3] = {stdinFd->get(), outPipe->write.get(),
                        run.mergeOutput ? outPipe->write.get() : errPipe.write.get()};
  // A group of its own, so the deadline reaches everything it starts.
  const Environment env(run.env);
  // Work done for us ends with us, even when we are killed: the child at
  // once by its death signal (this thread waits for it to the end), its group
  // by the watcher.
  QuietStart quiet{.places = prepared->placePtrs.data(),
                   .placeCount = static_cast<int>(prepared->placePtrs.size()),
                   .argv = prepared->argv.data(),
                   .envp = env.get(),
                   .stdio = {stdio[0], stdio[1], stdio[2]},
                   .dir = prepared->dir(),
                   .dieWith = ::getpid(),
                   .group = claimGroupSlot()};

  const auto start = SteadyClock::now();
  auto started = startQuietly(quiet, SIGCHLD);
  if (!started) return fail(started.error());
  if (quiet.error != 0) return std::unexpected(spawnFailure(*prepared, quiet.error, quiet.failedPlace).error());
  const pid_t pid = *started;
  outPipe->write.reset();
  errPipe.write.reset();
  stdinFd->reset();

  ProcessOutcome out;
  Reader readers[2] = {Reader(std::move(outPipe->read), out.out, run.outputLimit, out.outCut),
                       Reader(std::move(errPipe.read), out.err, run.outputLimit, out.errCut)};
  Fd pidFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  // The child is left a zombie until the end, so that its group id cannot be
  // handed to another process while we may still signal the group.
  bool exited = false;
  bool lost = false;  // reaped by someone else: its status is unknown
  auto noteExit = [&] {
    siginfo_t info{};
    int r;
    do r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    while (r < 0 && errno == EINTR);
    if (r < 0) lost = true;
    if (r < 0 || info.si_pid == pid) exited = true;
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
      if (!exited) noteExit();
      return;
    }
    nfds_t k = 0;
    for (auto& r : readers) {
      if (!r.open()) continue;
      if (fds[k].revents) r.pump();
      ++k;
    }
    if (!exited) noteExit();
  };
  auto openReaders = [&] { return readers[0].open() || readers[1].open(); };
  // Pumps until `done` holds or the time is up.
  auto pumpUntil = [&](SteadyClock::time_point end, auto done) {
    while (!done() && SteadyClock::now() < end) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - SteadyClock::now());
      pollAll(static_cast<int>(left.count()) + 1);
    }
  };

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
    if (run.termGrace.count() > 0) {
      ::kill(-pid, SIGTERM);
      pumpUntil(SteadyClock::now() + run.termGrace, [&] { return exited && !openReaders(); });
    }
    ::kill(-pid, SIGKILL);
    // What the killed group wrote last is still worth having, but a helper that
    // escaped into a session of its own must not hold us here. After a grace
    // the group has had its time already.
    const auto drain = std::chrono::milliseconds(run.termGrace.count() > 0 ? 250 : 500);
    pumpUntil(SteadyClock::now() + drain, [&] { return !openReaders(); });
    for (auto& r : readers) r.close();
  }
  releaseProcessGroup(pid);
  if (!lost) {
    int status = 0;
    if (waitChild(pid, status) == Waited::kEnded) recordStatus(status, out);
  }
  for (auto& r : readers) r.fit();
  return out;
}

Result<TerminalCommand> visibleTerminalCommand(const std::string& program, const std::vector<std::string>& args) {
  // How each emulator takes the program to run: after "-e", or after "--".
  struct Known {
    const char* name;
    const char* separator;
  };
  static constexpr Known kKnown[] = {
      {"x-terminal-emulator", "-e"}, {"gnome-terminal", "--"}, {"konsole", "-e"}, {"xterm", "-e"}};
  for (const auto& known : kKnown) {
    auto found = findExecutable(known.name);
    if (!found) continue;
    TerminalCommand out{*found, {known.separator, program}};
    out.args.insert(out.args.end(), args.begin(), args.end());
    return out;
  }
  return fail("nenhum terminal encontrado (x-terminal-emulator, gnome-terminal, konsole ou xterm)",
              ErrorKind::NotInstalled);
}

Result<std::shared_ptr<ChildProcess>> ChildProcess::start(const ChildStart& start) {
  auto prepared = prepare(start.exe, start.args, start.workdir);
  if (!prepared) return std::unexpected(prepared.error());
  auto devNull = openDevNull();
  if (!devNull) return std::unexpected(devNull.error());
  const Environment env(start.env);
  // A group of its own, so that a kill reaches whatever it started, and the
  // group watcher's: it ends with this process. No death signal: the thread
  // that starts it may end long before it.
  QuietStart quiet{.places = prepared->placePtrs.data(),
                   .placeCount = static_cast<int>(prepared->placePtrs.size()),
                   .argv = prepared->argv.data(),
                   .envp = env.get(),
                   .stdio = {start.stdinFd >= 0 ? start.stdinFd : devNull->get(), devNull->get(), devNull->get()},
                   .dir = prepared->dir(),
                   .group = claimGroupSlot()};
  auto started = startQuietly(quiet, SIGCHLD);
  if (!started) return fail(started.error());
  if (quiet.error != 0) return std::unexpected(spawnFailure(*prepared, quiet.error, quiet.failedPlace).error());
  const pid_t pid = *started;
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  return std::shared_ptr<ChildProcess>(new ChildProcess(static_cast<int>(pid), pidfd));
}

ChildProcess::~ChildProcess() {
  kill();
  (void)wait();
  if (pidfd_ >= 0) ::close(pidfd_);
}

Status ChildProcess::wait() {
  {
    std::lock_guard lock(mu_);
    if (reaped_) return end_;
  }
  // The wait itself happens without the lock, so that kill() stays possible.
  if (pidfd_ >= 0) {
    pollfd p{pidfd_, POLLIN, 0};
    while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
  } else {
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
  }
  std::lock_guard lock(mu_);
  if (reaped_) return end_;
  int status = 0;
  ProcessOutcome out;
  releaseProcessGroup(pid_);
  if (waitChild(pid_, status) == Waited::kEnded) {
    recordStatus(status, out);
    end_ = out.status();
  } else {
    end_ = fail("wait: " + sysText(ECHILD));
  }
  reaped_ = true;
  return end_;
}

void ChildProcess::kill() {
  std::lock_guard lock(mu_);
  // Until it is reaped the group's id cannot be anyone else's.
  if (!reaped_) ::kill(-pid_, SIGKILL);
}

std::vector<ProcessEntry> listProcesses(const std::filesystem::path& procRoot) {
  std::vector<ProcessEntry> out;
  DIR* dir = ::opendir(procRoot.c_str());
  if (!dir) return out;
  while (dirent* e = ::readdir(dir)) {
    int pid = 0;
    std::string_view name(e->d_name);
    if (name.empty() || name.find_first_not_of("0123456789") != std::string_view::npos) continue;
    for (char c : name) pid = pid * 10 + (c - '0');
    const std::string base = (procRoot / name).string();
    // A process ending under the read fails it (ESRCH) rather than ending the list.
    auto cmdline = readFile(base + "/cmdline");
    if (!cmdline) continue;
    const std::string& raw = *cmdline;
    if (raw.empty()) continue;  // a kernel thread, or a process that has just ended
    ProcessEntry entry;
    entry.pid = pid;
    std::size_t at = 0;
    while (at < raw.size()) {
      auto end = raw.find('\0', at);
      if (end == std::string::npos) end = raw.size();
      entry.args.push_back(raw.substr(at, end - at));
      at = end + 1;
    }
    if (auto comm = readFile(base + "/comm")) entry.name = comm->substr(0, comm->find('\n'));
    out.push_back(std::move(entry));
  }
  ::closedir(dir);
  return out;
}

ProcessLauncher& systemProcessLauncher() {
  static LinuxProcessLauncher launcher;
  return launcher;
}

}  // namespace quorvel
