#pragma once
// Windows PowerShell as the program uses it: hidden queries, and scripts run
// with administrator rights through the system's elevation prompt. Only a
// Windows build has one; the Linux host says so, and its callers take their
// Linux road instead (they never install or reconfigure anything there).
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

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

// The decisions of a Windows host, kept here so they are the same wherever
// one is built.
// Windows PowerShell: the system's own under %WINDIR% when it is a file, else
// "powershell.exe" as the search path finds it, else the bare name.
std::filesystem::path windowsPowerShellPath(std::string_view windir,
                                            const std::function<bool(const std::filesystem::path&)>& isFile,
                                            const std::function<std::string(std::string_view name)>& searchPath);
// An elevated start not waited for: a result above 32 is a start; 5 is the
// prompt refused.
Status elevatedInstallerStart(long shellExecuteResult);
// An elevated start that is waited for and failed, with the system's error
// code (0: none given) and its text.
Error elevatedWaitedStartFailure(unsigned long errorCode, std::string_view errorText);

}  // namespace quorvel
