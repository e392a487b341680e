#pragma once
// Where the user's scheduled tasks live. On Windows that is the Task
// Scheduler, reached through "schtasks.exe" and its argument lists; on Linux
// the user's crontab, read and replaced whole through "crontab", with the
// program's own blocks inside it, and the files those blocks run (launchers,
// autostart entries). The programs go through the process seam, the files
// through TaskFiles.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/process.h"

namespace quorvel {

// The Windows form: each call is one hidden run of a Windows program.
class WindowsTaskScheduler {
 public:
  virtual ~WindowsTaskScheduler() = default;
  // "schtasks.exe" with the arguments, each one argument of the child, waited
  // for within the limit; how it ended is in the outcome.
  virtual Result<ProcessOutcome> runSchtasks(const std::vector<std::string>& args,
                                             std::chrono::milliseconds limit) = 0;
  // A program started hidden and not waited for (the console's "cmd.exe").
  virtual Status startHidden(const std::string& program, const std::vector<std::string>& args) = 0;
};

// Over the process seam; null launcher: the system's own.
class ProcessWindowsTaskScheduler : public WindowsTaskScheduler {
 public:
  explicit ProcessWindowsTaskScheduler(ProcessLauncher* launcher = nullptr);
  Result<ProcessOutcome> runSchtasks(const std::vector<std::string>& args, std::chrono::milliseconds limit) override;
  Status startHidden(const std::string& program, const std::vector<std::string>& args) override;

 private:
  ProcessLauncher& launcher_;
};

// One run of "crontab", as the job's result reports it.
struct CrontabCall {
  std::vector<std::string> args;
  ProcessOutcome outcome;
};

struct CrontabAccess {
  // Empty: the user running the program; otherwise "-u user" (root only).
  std::string user;
  // Taken with flock around every read-change-write, by every process of the
  // program and by the task launchers; empty: crontabLockPath().
  std::filesystem::path lockFile;
  // Each "crontab" run, and the wait for the lock.
  std::chrono::milliseconds limit{std::chrono::seconds(60)};
};

// The per-user lock of the crontab, shared by the manager and every
// distribution (they have data roots of their own): ~/.cache/quorvel.
std::filesystem::path crontabLockPath();

// The whole crontab of one user.
class UserCrontab {
 public:
  explicit UserCrontab(CrontabAccess access = {}, ProcessLauncher* launcher = nullptr);

  const CrontabAccess& access() const { return access_; }
  std::filesystem::path lockFile() const;

  struct Read {
    std::string text;  // "no crontab for ..." is the empty text
    CrontabCall call;
  };
  // "crontab -l" without the lock (a reader never loses anything).
  Result<Read> read();

  struct Edit {
    std::string before, after;
    bool written = false;
    CrontabCall last;  // the write, or the read when nothing was written
  };
  // Under the lock: one read, `change` gives the new text (nullopt: leave it
  // as it is), one write with "crontab -".
  using Change = std::function<Result<std::optional<std::string>>(const std::string& current)>;
  Result<Edit> edit(const Change& change);

  // `work` with the lock held, for a change that writes files around the
  // crontab's own write; read() and replace() inside it take no lock again.
  Status locked(const std::function<Status()>& work);
  // "crontab -" with the whole new text on its standard input, which is an
  // anonymous memory file: no copy of the crontab is ever on disk.
  Result<CrontabCall> replace(const std::string& text);

  // The last "crontab" run, failed or not, for the result of a job.
  const std::optional<CrontabCall>& lastCall() const { return last_; }

 private:
  std::vector<std::string> argsWith(std::vector<std::string> tail) const;

  CrontabAccess access_;
  ProcessLauncher& launcher_;
  std::optional<CrontabCall> last_;
};

// "$XDG_CONFIG_HOME/autostart" (~/.config/autostart), where a session's
// login programs are listed.
std::filesystem::path xdgAutostartDir();

struct TaskFileEntry {
  std::filesystem::path path;
  bool folder = false;
};

// The scheduler's own files: launchers, pid files, autostart entries.
class TaskFiles {
 public:
  virtual ~TaskFiles() = default;
  virtual Result<std::string> read(const std::filesystem::path& file) = 0;
  // Whole or absent under its name, whatever happens meanwhile; the folder is
  // made when missing.
  virtual Status write(const std::filesystem::path& file, std::string_view text, unsigned mode) = 0;
  // A file that is not there is no failure; an empty folder goes too.
  virtual Status remove(const std::filesystem::path& file) = 0;
  // What lies directly in the folder (nothing when it is missing).
  virtual std::vector<TaskFileEntry> list(const std::filesystem::path& dir) = 0;
};
TaskFiles& systemTaskFiles();

// The temporary a task file is written under before it is renamed into
// place: hidden, beside it, named for it, so a sweep knows a killed write's.
bool isTaskFileTemporary(std::string_view fileName);

// The process group a task's launcher wrote into `pidFile`, when it still
// runs and is that task's (its leader carries `marker` in its environment, so
// a reused process id is never signalled).
std::optional<int> runningTaskGroup(const std::filesystem::path& pidFile, std::string_view marker);
// SIGTERM to the whole group.
Status signalTaskGroup(int group);

}  // namespace quorvel
