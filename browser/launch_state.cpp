/*
 * Keeps one small JSON record on disk that tells other processes which browser process to contact.
 * Writing and clearing hold an exclusive flock on a sibling lock file; reading takes no lock and
 * relies on the record being replaced whole. Clearing reads the record again under the lock, so
 * the pid it tests belongs to the file it unlinks.
 */
#include "browser/launch_state.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/file_io.h"
#include "base/identifier.h"
#include "base/paths.h"

namespace quorvel {
namespace {

constexpr std::string_view kFileName = "internal-browser-window.json";

// An exclusive advisory lock over the launch-state file, held for one
// read-test-remove or one write.
class LaunchStateLock {
 public:
  LaunchStateLock() {
    // The lock needs a file of its own that stays in place: the record is swapped or unlinked, and
    // a flock on its old inode would not stop a process that opens the new one.
    auto path = internalBrowserLaunchStatePath();
    path += ".lock";
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) {
      error_ = systemError(errno).wrap("open " + path.string());
      return;
    }
    while (::flock(fd_, LOCK_EX) != 0) {
      // A signal can end the wait without the lock, so it starts again; any other error is kept
      // for status().
      if (errno == EINTR) continue;
      error_ = systemError(errno).wrap("flock " + path.string());
      return;
    }
  }
  ~LaunchStateLock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the lock
  }
  LaunchStateLock(const LaunchStateLock&) = delete;
  LaunchStateLock& operator=(const LaunchStateLock&) = delete;
  Status status() const { return error_ ? Status(std::unexpected(*error_)) : ok(); }

 private:
  int fd_ = -1;
  std::optional<Error> error_;
};

Result<std::optional<InternalBrowserLaunchState>> readUnlocked() {
  const auto path = internalBrowserLaunchStatePath();
  auto text = readFile(path);
  if (!text) {
    if (text.error().kind() == ErrorKind::NotFound) return std::nullopt;
    return fail(text.error());
  }
  auto state = decodeLaunchState(*text);
  if (!state) return fail(state.error());
  if (!state->valid()) return std::nullopt;
  return std::optional(std::move(*state));
}

}  // namespace

std::filesystem::path internalBrowserLaunchStatePath() { return productSysDir() / kFileName; }

Result<std::optional<InternalBrowserLaunchState>> readInternalBrowserLaunchState() { return readUnlocked(); }

Status writeInternalBrowserLaunchState(std::int64_t pid, std::string_view controlURL, std::string_view token) {
  InternalBrowserLaunchState state{pid, std::string(trimSpace(controlURL)), std::string(trimSpace(token))};
  const std::string text = encodeLaunchState(state);
  LaunchStateLock lock;
  if (auto s = lock.status(); !s) return s;
  return writeFileAtomic(internalBrowserLaunchStatePath(), text, 0600);
}

Status clearInternalBrowserLaunchState(std::int64_t pid) {
  LaunchStateLock lock;
  if (auto s = lock.status(); !s) return s;
  auto state = readUnlocked();
  if (!state || !*state) return ok();
  // With a record of pid 4200, a call for 4100 leaves it, while 4200 or 0 removes it.
  if (pid > 0 && (*state)->pid != pid) return ok();
  if (::unlink(internalBrowserLaunchStatePath().c_str()) != 0 && errno != ENOENT)
    return fail(systemError(errno).wrap("remove " + internalBrowserLaunchStatePath().string()));
  return ok();
}

}  // namespace quorvel
