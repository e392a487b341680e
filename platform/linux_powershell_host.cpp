/*
 * Stands in for the PowerShell host on Linux, reporting it as unavailable and failing each request
 * with the same message, without starting anything.
 */
#include "platform/powershell_host.h"

namespace quorvel {

namespace {

constexpr std::string_view kNoPowerShell = "o PowerShell do Windows não existe neste sistema";

class LinuxPowerShellHost final : public PowerShellHost {
 public:
  // Lets callers test first; the other methods still fail cleanly, through their result, when
  // called anyway.
  bool available() override { return false; }
  Result<std::string> runHidden(const std::string&) override { return fail(std::string(kNoPowerShell)); }
  Status runElevated(const std::filesystem::path&) override { return fail(std::string(kNoPowerShell)); }
  Status runElevatedAndWait(const std::filesystem::path&) override { return fail(std::string(kNoPowerShell)); }
  Status startHidden(const std::filesystem::path&) override { return fail(std::string(kNoPowerShell)); }
};

}  // namespace

PowerShellHost& systemPowerShellHost() {
  static LinuxPowerShellHost host;
  return host;
}

}  // namespace quorvel
