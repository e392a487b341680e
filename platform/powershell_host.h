#pragma once
// Windows PowerShell as the program uses it: hidden queries, and scripts run
// with administrator rights through the system's elevation prompt. Only a
// Windows build has one; the Linux host says so, and its callers take their
// Linux road instead (they never install or reconfigure anything there).
#include <filesystem>
#include <string>

#include "base/error.h"

namespace quorvel {

class PowerShellHost {
 public:
  virtual ~PowerShellHost() = default;
  virtual bool available() = 0;
  // Runs the command hidden; standard output and error read together. A
  // failure to run or a non-zero exit is an error.
  virtual Result<std::string> runHidden(const std::string& command) = 0;
  // The script with administrator rights in a console of its own; returns
  // once it started (the user may refuse the prompt: an error).
  virtual Status runElevated(const std::filesystem::path& script) = 0;
  // The same, waiting for the script to end.
  virtual Status runElevatedAndWait(const std::filesystem::path& script) = 0;
  // The script with the user's own rights, hidden, not waited for.
  virtual Status startHidden(const std::filesystem::path& script) = 0;
};

PowerShellHost& systemPowerShellHost();

}  // namespace quorvel
