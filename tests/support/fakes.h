#pragma once
// Recording stand-ins for the platform seams: they run nothing and remember
// every call, so tests can check exactly what would have been started or opened.
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/desktop_opener.h"
#include "platform/process.h"

namespace quorvel {

class FakeProcessLauncher : public ProcessLauncher {
 public:
  struct Start {
    std::filesystem::path exe;
    std::vector<std::string> args;
    std::filesystem::path workdir;
  };

  using ProcessLauncher::startDetached;
  Status startDetached(const DetachedRun& run) override;
  Result<ProcessOutcome> runWithDeadline(const ProcessRun& run) override;

  // What each call answers; by default every start succeeds and every run exits 0 silently.
  void onStart(std::function<Status(const Start&)> answer);
  void onRun(std::function<Result<ProcessOutcome>(const ProcessRun&)> answer);

  std::vector<Start> starts() const;
  std::vector<ProcessRun> runs() const;

 private:
  mutable std::mutex mu_;
  std::vector<Start> starts_;
  std::vector<ProcessRun> runs_;
  std::function<Status(const Start&)> startAnswer_;
  std::function<Result<ProcessOutcome>(const ProcessRun&)> runAnswer_;
};

class FakeDesktopOpener : public DesktopOpener {
 public:
  Status openUrl(std::string_view url) override;
  Status openPath(const std::filesystem::path& path) override;
  Status revealFile(const std::filesystem::path& file) override;

  // Every later call fails with this error (or succeeds again with nullopt).
  void failWith(std::optional<Error> error);

  std::vector<std::string> urls() const;
  std::vector<std::filesystem::path> paths() const;
  std::vector<std::filesystem::path> revealed() const;

 private:
  Status answer() const;
  mutable std::mutex mu_;
  std::vector<std::string> urls_;
  std::vector<std::filesystem::path> paths_, revealed_;
  std::optional<Error> error_;
};

}  // namespace quorvel
