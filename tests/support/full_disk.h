#pragma once
// A disk that fills up after a given number of bytes, at the seam every file
// write of the program goes through; the room left is shared by all writes.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>

#include "base/file_io.h"

namespace quorvel::test {

inline std::atomic<long> fullDiskRoomLeft{0};

inline ssize_t fullDiskWrite(int fd, const void* data, std::size_t size) {
  const long room = fullDiskRoomLeft.load();
  if (room <= 0) {
    errno = ENOSPC;
    return -1;
  }
  const ssize_t n = ::write(fd, data, std::min<std::size_t>(size, static_cast<std::size_t>(room)));
  if (n > 0) fullDiskRoomLeft -= n;
  return n;
}

class FullDisk {
 public:
  explicit FullDisk(long room) {
    fullDiskRoomLeft = room;
    previous_ = setFileWriteCallForTesting(&fullDiskWrite);
  }
  ~FullDisk() { setFileWriteCallForTesting(previous_); }
  FullDisk(const FullDisk&) = delete;
  FullDisk& operator=(const FullDisk&) = delete;

 private:
  FileWriteCall previous_;
};

}  // namespace quorvel::test
