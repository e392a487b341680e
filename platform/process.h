#pragma once
// Starting other programs. Every child process of the program goes through this
// seam so that tests can record what would have run instead of running it.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace quorvel {

struct ProcessRun {
  // A name without "/" is looked up in PATH.
  std::filesystem::path exe{};
  // The arguments after the program name, each passed as it is (no shell).
  std::vector<std::string> args{};
  // Empty: the caller's current folder.
  std::filesystem::path workdir{};
  // A file read as the child's standard input; empty: /dev/null.
  std::filesystem::path input{};
  // Zero: no deadline.
  std::chrono::milliseconds deadline{0};
  // Standard error into the same text as standard output, in the order written.
  bool mergeOutput = false;
  // What each captured stream keeps; past it the output is read and dropped.
  // Zero: everything.
  size_t outputLimit = 0;
  // At the deadline the group first gets SIGTERM and, this long after, SIGKILL.
  // Zero: SIGKILL at once.
  std::chrono::milliseconds termGrace{0};
  // Set (or replaced) in the environment the child inherits.
  std::vector<std::pair<std::string, std::string>> env{};
};

// A detached start: the program forgotten once started (see startDetached).
struct DetachedRun {
  std::filesystem::path exe{};
  std::vector<std::string> args{};
  // Empty: the caller's current folder.
  std::filesystem::path workdir{};
  // Standard output and error are written here (a log file); -1: /dev/null.
  // The caller keeps its descriptor.
  int logFd = -1;
  // Open in the child as descriptor `keptFdAs` (3 or more); -1: none. Every
  // other descriptor above the standard three is closed in the child.
  int keptFd = -1;
  int keptFdAs = 3;
};

struct ProcessOutcome {
  int exitCode = -1;  // -1 unless the child exited by itself
  int signal = 0;     // the signal that ended it, if any
  bool timedOut = false;
  std::string out{};  // standard output (and standard error when merged)
  std::string err{};
  // The stream went past the run's output limit.
  bool outCut = false;
  bool errCut = false;
  // "exit status 3", "encerrado pelo sinal SIGKILL: killed", "tempo limite excedido"; ok for a clean exit 0.
  Status status() const;
};

class ProcessLauncher {
 public:
  virtual ~ProcessLauncher() = default;
  // Starts the program and forgets it: it gets a session of its own and
  // /dev/null for its standard streams (or the log for its output), outlives
  // this process and leaves no zombie behind (the launcher reaps it when it
  // ends). Only a failure to start it (missing program, bad folder) is reported.
  virtual Status startDetached(const DetachedRun& run) = 0;
  // The same, giving the id of the process started (0 where the launcher cannot tell).
  virtual Result<int> launchDetached(const DetachedRun& run) {
    if (auto s = startDetached(run); !s) return std::unexpected(s.error());
    return 0;
  }
  Status startDetached(const std::filesystem::path& exe, const std::vector<std::string>& args,
                       const std::filesystem::path& workdir) {
    return startDetached(DetachedRun{.exe = exe, .args = args, .workdir = workdir});
  }
  // Runs the program to its end, capturing its output. At the deadline its whole
  // process group is killed, so helpers it started cannot keep the pipes open.
  // The group also ends with this process, however it ends (even SIGKILL).
  // A failure to start is the error; how the child ended is in the outcome.
  virtual Result<ProcessOutcome> runWithDeadline(const ProcessRun& run) = 0;
};

// The real launcher of this process, shared by everything that has none injected.
ProcessLauncher& systemProcessLauncher();

// A terminal emulator that shows the program to the user: its executable and
// the arguments that make it run `program args`. x-terminal-emulator when
// present, else gnome-terminal, konsole or xterm, each with its own form.
struct TerminalCommand {
  std::filesystem::path exe;
  std::vector<std::string> args;
};
Result<TerminalCommand> visibleTerminalCommand(const std::string& program, const std::vector<std::string>& args);

// The full path of a program named without "/", searched in PATH; the path
// itself otherwise. Error (ErrorKind::NotFound): "programa não encontrado:
// name". A start that fails later carries the kind of its system error (a
// missing path NotFound, no right to run it Denied).
Result<std::filesystem::path> findExecutable(const std::filesystem::path& exe);

}  // namespace quorvel
