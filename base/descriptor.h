#pragma once
// A file descriptor with one owner, and whole reads and writes on one that
// carry on through signals (EINTR) and short counts.
#include <sys/types.h>

#include <string>
#include <string_view>
#include <utility>

namespace quorvel {

// Closed with its owner.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  // The descriptor held until now is closed.
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  // Closes what it held and holds `fd` instead.
  void reset(int fd = -1);
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Every byte written: 0, or the errno of the write that failed.
int writeAll(int fd, std::string_view bytes);
// Up to `size` bytes, as one read(2) gives them, retried on EINTR: the count,
// 0 at the end, -1 with errno set on failure.
ssize_t readSome(int fd, void* buffer, std::size_t size);
// Reads until the end into `out` (appended): 0, or the errno that stopped it.
int readAll(int fd, std::string& out);

}  // namespace quorvel
