/*
 * Wraps close(2), read(2) and write(2): the owner closes through reset, and readAll loops over
 * readSome, which absorbs EINTR.
 */
#include "base/descriptor.h"

#include <unistd.h>

#include <cerrno>

namespace quorvel {

UniqueFd::~UniqueFd() { reset(); }

void UniqueFd::reset(int fd) {
  // A negative value means nothing is held, so an empty owner closes nothing.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

int writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    // A short write of 3 out of 10 bytes leaves 7 for the next round.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

ssize_t readSome(int fd, void* buffer, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(fd, buffer, size);
    if (n >= 0 || errno != EINTR) return n;
  }
}

int readAll(int fd, std::string& out) {
  char buffer[65536];
  for (;;) {
    const ssize_t n = readSome(fd, buffer, sizeof buffer);
    if (n < 0) return errno;
    if (n == 0) return 0;
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace quorvel
