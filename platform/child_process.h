#pragma once
// A child process the program keeps running and tracks (a server of its
// own), as opposed to the detached starts and bounded runs of process.h, and
// the table of the system's processes for finding ones left by earlier runs.
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace quorvel {

struct ChildStart {
  // A name without "/" is looked up in PATH.
  std::filesystem::path exe{};
  std::vector<std::string> args{};
  std::filesystem::path workdir{};
  // Set (or replaced) in the environment the child inherits.
  std::vector<std::pair<std::string, std::string>> env{};
  // The child's standard input instead of /dev/null (a pipe it watches).
  int stdinFd = -1;
};

// The child runs in a process group of its own with its standard streams on
// /dev/null. The object may be shared by a watcher that waits and a caller that kills.
class ChildProcess {
 public:
  static Result<std::shared_ptr<ChildProcess>> start(const ChildStart& start);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  int pid() const { return pid_; }
  // Blocks until the child has ended and reaps it: ok for exit status 0, else
  // "exit status 3" or "encerrado pelo sinal SIGKILL: killed". Later calls give the same answer.
  Status wait();
  // Ends the child's whole group with SIGKILL; nothing once it has been reaped.
  void kill();

 private:
  ChildProcess(int pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}
  int pid_;
  int pidfd_;
  std::mutex mu_;
  bool reaped_ = false;
  Status end_;
};

struct ProcessEntry {
  int pid = 0;
  std::string name;               // the kernel's short name (comm)
  std::vector<std::string> args;  // the command line, program first
};

// Every process whose command line can be read (those of other users mostly
// cannot); an empty list when /proc cannot be read. A process that ends under
// the read is left out. Tests give a folder laid out like /proc.
std::vector<ProcessEntry> listProcesses(const std::filesystem::path& procRoot = "/proc");

}  // namespace quorvel
