/*
 * Records process launches and desktop open requests in memory and returns results the test
 * chooses. The launcher asks a function set through onStart() or onRun(), while the opener returns
 * one stored error until it is cleared. Each object guards its lists and its configured answer
 * with its own mutex, and the getters return copies, so a test can inspect them while other
 * threads add calls.
 */
#include "tests/support/fakes.h"

namespace quorvel {

Status FakeProcessLauncher::startDetached(const DetachedRun& run) {
  std::function<Status(const Start&)> answer;
  Start call{run.exe, run.args, run.workdir};
  {
    std::lock_guard lock(mu_);
    starts_.push_back(call);
    // Copied so that it can run after the lock is released; an answer may then call starts() or
    // onStart() on this same launcher without deadlocking.
    answer = startAnswer_;
  }
  return answer ? answer(call) : ok();
}

Result<ProcessOutcome> FakeProcessLauncher::runWithDeadline(const ProcessRun& run) {
  std::function<Result<ProcessOutcome>(const ProcessRun&)> answer;
  {
    std::lock_guard lock(mu_);
    runs_.push_back(run);
    answer = runAnswer_;
  }
  if (answer) return answer(run);
  ProcessOutcome outcome;
  outcome.exitCode = 0;
  return outcome;
}

void FakeProcessLauncher::onStart(std::function<Status(const Start&)> answer) {
  std::lock_guard lock(mu_);
  startAnswer_ = std::move(answer);
}

void FakeProcessLauncher::onRun(std::function<Result<ProcessOutcome>(const ProcessRun&)> answer) {
  std::lock_guard lock(mu_);
  runAnswer_ = std::move(answer);
}

std::vector<FakeProcessLauncher::Start> FakeProcessLauncher::starts() const {
  std::lock_guard lock(mu_);
  return starts_;
}

std::vector<ProcessRun> FakeProcessLauncher::runs() const {
  std::lock_guard lock(mu_);
  return runs_;
}

// Takes no lock itself: the three callers already hold the mutex, and locking again would
// deadlock. They record the request first, so a failing one is still listed.
Status FakeDesktopOpener::answer() const {
  if (error_) return fail(*error_);
  return ok();
}

Status FakeDesktopOpener::openUrl(std::string_view url) {
  std::lock_guard lock(mu_);
  urls_.emplace_back(url);
  return answer();
}

Status FakeDesktopOpener::openPath(const std::filesystem::path& path) {
  std::lock_guard lock(mu_);
  paths_.push_back(path);
  return answer();
}

Status FakeDesktopOpener::revealFile(const std::filesystem::path& file) {
  std::lock_guard lock(mu_);
  revealed_.push_back(file);
  return answer();
}

void FakeDesktopOpener::failWith(std::optional<Error> error) {
  std::lock_guard lock(mu_);
  error_ = std::move(error);
}

std::vector<std::string> FakeDesktopOpener::urls() const {
  std::lock_guard lock(mu_);
  return urls_;
}

std::vector<std::filesystem::path> FakeDesktopOpener::paths() const {
  std::lock_guard lock(mu_);
  return paths_;
}

std::vector<std::filesystem::path> FakeDesktopOpener::revealed() const {
  std::lock_guard lock(mu_);
  return revealed_;
}

}  // namespace quorvel
