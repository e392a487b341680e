#include "platform/change_watch.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>

namespace quorvel {
namespace {

// A folder's files' writes are the files' own watches' business.
constexpr uint32_t kFolderEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MOVE_SELF |
                                   IN_DELETE_SELF | IN_ATTRIB | IN_ONLYDIR | IN_DONT_FOLLOW;
constexpr uint32_t kFileEvents =
    IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVE_SELF | IN_DELETE_SELF | IN_DONT_FOLLOW;

}  // namespace

ChangeWatch::ChangeWatch() : queue_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}

bool ChangeWatch::watchFolder(const std::string& path) {
  return ready() && ::inotify_add_watch(queue_.get(), path.c_str(), kFolderEvents) >= 0;
}

bool ChangeWatch::watchFile(const std::string& path) {
  return ready() && ::inotify_add_watch(queue_.get(), path.c_str(), kFileEvents) >= 0;
}

// One read that finds the queue empty is the whole cost of a check.
bool ChangeWatch::changed() {
  if (!ready()) return true;
  alignas(inotify_event) char buf[4096];
  const ssize_t n = ::read(queue_.get(), buf, sizeof buf);
  return !(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
}

}  // namespace quorvel
