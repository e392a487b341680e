/*
 * Reads and replaces a user's crontab by running the crontab program, passes Windows task commands
 * to a process launcher, and handles the small files that scheduled tasks rely on. An edit takes
 * an flock on a lock file, reads the current text, hands it to the caller's function and writes
 * the result back only when it differs. Both kinds of crontab run leave their arguments and
 * outcome in last_, even on failure. The functions at the end find a running task's process group
 * from its pid file and send it SIGTERM.
 */
#include "platform/task_scheduler.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>

#include "base/descriptor.h"
#include "base/file_io.h"
#include "base/paths.h"

namespace quorvel {

namespace fs = std::filesystem;

namespace {

std::string trimmedText(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  return std::string(text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1));
}

fs::path homeDir() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/";
}

// The lock is released when the descriptor closes, whatever path the caller takes.
class FileLock {
 public:
  static Result<FileLock> take(const fs::path& file, std::chrono::milliseconds limit) {
    if (auto s = makePrivateDirs(file.parent_path()); !s) return fail(s.error());
    // Without O_CLOEXEC a child started while the lock is held would inherit the descriptor and
    // could keep the lock after this process closes its own.
    int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return fail("não foi possível abrir " + file.string() + ": " + std::strerror(errno));
    FileLock lock(fd);
    const auto end = std::chrono::steady_clock::now() + limit;
    // The lock is tried before the clock is checked, so even a zero limit gets one attempt; a busy
    // lock is then retried about every 50 ms.
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK && errno != EINTR)
        return fail("não foi possível travar " + file.string() + ": " + std::strerror(errno));
      if (std::chrono::steady_clock::now() >= end)
        return fail("o crontab está em uso por outro processo há tempo demais", ErrorKind::Timeout);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return lock;
  }
  FileLock(FileLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  FileLock& operator=(FileLock&&) = delete;
  ~FileLock() {
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_;
};

Error crontabFailure(const CrontabCall& call, const Error& cause) {
  // argsWith() puts the operation last, so {"-u", "user", "-l"} is reported as "crontab -l".
  std::string text = "crontab " + (call.args.empty() ? std::string() : call.args.back()) + " falhou: " + cause.text();
  if (const std::string err = trimmedText(call.outcome.err); !err.empty()) text += " (" + err + ")";
  return Error::withCause(std::move(text), cause);
}

}  // namespace

ProcessWindowsTaskScheduler::ProcessWindowsTaskScheduler(ProcessLauncher* launcher)
    : launcher_(launcher ? *launcher : systemProcessLauncher()) {}

Result<ProcessOutcome> ProcessWindowsTaskScheduler::runSchtasks(const std::vector<std::string>& args,
                                                                std::chrono::milliseconds limit) {
  return launcher_.runWithDeadline(ProcessRun{.exe = "schtasks.exe", .args = args, .deadline = limit});
}

Status ProcessWindowsTaskScheduler::startHidden(const std::string& program, const std::vector<std::string>& args) {
  return launcher_.startDetached(DetachedRun{.exe = program, .args = args});
}

fs::path crontabLockPath() { return homeDir() / ".cache" / "quorvel" / "crontab.lock"; }

fs::path xdgAutostartDir() {
  if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && *config == '/') return fs::path(config) / "autostart";
  return homeDir() / ".config" / "autostart";
}

UserCrontab::UserCrontab(CrontabAccess access, ProcessLauncher* launcher)
    : access_(std::move(access)), launcher_(launcher ? *launcher : systemProcessLauncher()) {}

fs::path UserCrontab::lockFile() const { return access_.lockFile.empty() ? crontabLockPath() : access_.lockFile; }

std::vector<std::string> UserCrontab::argsWith(std::vector<std::string> tail) const {
  std::vector<std::string> args;
  if (!access_.user.empty()) args = {"-u", access_.user};
  args.insert(args.end(), tail.begin(), tail.end());
  return args;
}

Result<UserCrontab::Read> UserCrontab::read() {
  Read out;
  out.call.args = argsWith({"-l"});
  auto run = launcher_.runWithDeadline(ProcessRun{.exe = "crontab", .args = out.call.args, .deadline = access_.limit});
  if (run) out.call.outcome = std::move(*run);
  // Stored before the failure checks, so lastCall() also shows a run that failed; if the launcher
  // itself failed, it holds the arguments with a default outcome.
  last_ = out.call;
  if (!run) return fail(crontabFailure(out.call, run.error()));
  if (out.call.outcome.exitCode == 0) {
    out.text = out.call.outcome.out;
    return out;
  }
  // A user who never had one: nothing to keep, not a failure.
  if (!out.call.outcome.timedOut && out.call.outcome.err.find("no crontab for") != std::string::npos) return out;
  return fail(crontabFailure(out.call, out.call.outcome.status().error()));
}

Result<CrontabCall> UserCrontab::replace(const std::string& text) {
  CrontabCall call{.args = argsWith({"-"}), .outcome = {}};
  // The child reads the text from memory that goes with this process; a
  // file would keep the user's whole crontab on disk after a crash.
  const int fd = ::memfd_create("crontab", MFD_CLOEXEC);
  if (fd < 0) return fail("não foi possível preparar o novo crontab: " + std::string(std::strerror(errno)));
  Status written = ok();
  if (const int code = writeAll(fd, text); code != 0)
    written = fail("não foi possível preparar o novo crontab: " + std::string(std::strerror(code)));
  // If the text could not be written in full, crontab is not started, so a partial text never
  // replaces the user's entries. Opening the /proc path gives a new file description at offset 0,
  // so the write above needs no rewind.
  Result<ProcessOutcome> run =
      written ? launcher_.runWithDeadline(ProcessRun{.exe = "crontab",
                                                     .args = call.args,
                                                     .input = "/proc/self/fd/" + std::to_string(fd),
                                                     .deadline = access_.limit})
              : Result<ProcessOutcome>(std::unexpected(written.error()));
  ::close(fd);
  if (run) call.outcome = std::move(*run);
  last_ = call;
  if (!run) return fail(crontabFailure(call, run.error()));
  if (auto s = call.outcome.status(); !s) return fail(crontabFailure(call, s.error()));
  return call;
}

// Not reentrant: flock belongs to the open file description and each take() opens the file afresh,
// so calling locked() or edit() inside `work` would wait on its own lock until the limit and fail
// with Timeout.
Status UserCrontab::locked(const std::function<Status()>& work) {
  auto lock = FileLock::take(lockFile(), access_.limit);
  if (!lock) return fail(lock.error());
  return work();
}

Result<UserCrontab::Edit> UserCrontab::edit(const Change& change) {
  Edit out;
  Status done = locked([&]() -> Status {
    auto current = read();
    if (!current) return fail(current.error());
    // Filled before `change` runs, so an edit that changes nothing returns `after` equal to
    // `before`, `written` false and the read as its last call.
    out = Edit{.before = current->text, .after = current->text, .written = false, .last = current->call};
    auto next = change(current->text);
    if (!next) return fail(next.error());
    // nullopt means leave it, while an empty string is a real new text and empties a crontab that
    // had entries.
    if (!*next || **next == current->text) return ok();
    auto call = replace(**next);
    if (!call) return fail(call.error());
    out.after = std::move(**next);
    out.written = true;
    out.last = std::move(*call);
    return ok();
  });
  if (!done) return fail(done.error());
  return out;
}

namespace {

constexpr std::string_view kTempMark = ".tmp-";

Error fileError(std::string_view what, const fs::path& file, int code) {
  if (code == ENOSPC) return Error("sem espaço em disco: " + file.string(), errnoKind(code));
  return Error(std::string(what) + " " + file.string() + ": " + std::strerror(code), errnoKind(code));
}

// A temporary beside the file, renamed over it once whole and flushed.
Status writeWhole(const fs::path& file, std::string_view text, unsigned mode) {
  if (auto s = makeDirs(file.parent_path()); !s) return s;
  auto out = FileWriter::create(file, mode);
  if (!out) return fail(out.error());
  // The mode asked for, whatever the umask: a launcher must be executable.
  if (::fchmod(out->fd(), static_cast<mode_t>(mode)) != 0) return fail(fileError("não foi possível gravar", file, errno));
  if (auto s = out->write(text); !s) return s;
  return out->commit();
}

class SystemTaskFiles : public TaskFiles {
 public:
  Result<std::string> read(const fs::path& file) override { return readFile(file); }
  Status write(const fs::path& file, std::string_view text, unsigned mode) override {
    return writeWhole(file, text, mode);
  }
  Status remove(const fs::path& file) override {
    std::error_code ec;
    fs::remove(file, ec);
    if (!ec || ec == std::errc::no_such_file_or_directory || ec == std::errc::directory_not_empty) return ok();
    return fail("não foi possível remover " + file.string() + ": " + ec.message());
  }
  std::vector<TaskFileEntry> list(const fs::path& dir) override {
    std::vector<TaskFileEntry> out;
    std::error_code ec;
    // The error_code forms do not throw on a file system error: a missing folder gives an empty
    // list, and an error midway ends the loop with the entries found so far.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code typeError;
      // is_directory() follows links, so the second test lists a link to a folder as a plain
      // entry. typeError is separate from ec so that one unreadable entry does not end the loop.
      out.push_back({it->path(), it->is_directory(typeError) && !it->is_symlink(typeError)});
    }
    return out;
  }
};

}  // namespace

TaskFiles& systemTaskFiles() {
  static SystemTaskFiles files;
  return files;
}

bool isTaskFileTemporary(std::string_view name) {
  // Those of whole-file writes, and the hidden ones of earlier runs.
  if (isAtomicTempName(name)) return true;
  const std::size_t mark = name.rfind(kTempMark);
  // The hidden form has exactly six characters after the mark: in ".run.tmp-Ab12Cd" the mark is at
  // 4, and 4 + 5 + 6 is the whole length, 15.
  return name.starts_with('.') && mark != std::string_view::npos && name.size() == mark + kTempMark.size() + 6;
}

std::optional<int> runningTaskGroup(const fs::path& pidFile, std::string_view marker) {
  auto text = readFile(pidFile);
  if (!text) return std::nullopt;
  const std::string digits = trimmedText(*text);
  // Nine digits at most keep atoi() within int, since 999999999 is below 2147483647; a sign or any
  // other character rejects the file.
  if (digits.empty() || digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  const int pid = std::atoi(digits.c_str());
  // The launcher must lead its own group, so a pid whose group differs is not it; a pid that no
  // longer exists gives -1 and fails the same test.
  if (pid <= 1 || ::getpgid(pid) != pid) return std::nullopt;
  auto environ = readFile(fs::path("/proc") / digits / "environ");
  if (!environ) return std::nullopt;
  const std::string_view env = *environ;
  for (std::size_t at = 0; at < env.size();) {
    std::size_t end = env.find('\0', at);
    if (end == std::string_view::npos) end = env.size();
    // Entries in environ are separated by NUL and compared whole, so a marker "T=1" does not match
    // "T=12".
    if (env.substr(at, end - at) == marker) return pid;
    at = end + 1;
  }
  return std::nullopt;
}

Status signalTaskGroup(int group) {
  // kill() with -1 signals every process it may reach, and with 0 the caller's own group, so
  // groups 1 and 0 must not get through.
  if (group <= 1) return fail("grupo de processos inválido", ErrorKind::Invalid);
  if (::kill(-group, SIGTERM) != 0) return fail(std::string("kill: ") + std::strerror(errno));
  return ok();
}

}  // namespace quorvel
