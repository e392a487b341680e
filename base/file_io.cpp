#include "base/file_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace quorvel {
namespace {

Error sysError(std::string_view op, const std::filesystem::path& path) {
  const int code = errno;
  return Error(std::string(op) + " " + path.string() + ": " + std::strerror(code), errnoKind(code));
}

Status writeAll(int fd, std::string_view data, const std::filesystem::path& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(sysError("write", path));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return ok();
}

}  // namespace

Result<std::string> readFile(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(sysError("open", path));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      auto e = sysError("read", path);
      ::close(fd);
      return fail(e);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Status writeFile(const std::filesystem::path& path, std::string_view data, unsigned mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return fail(sysError("open", path));
  auto s = writeAll(fd, data, path);
  if (::close(fd) != 0 && s) return fail(sysError("close", path));
  return s;
}

Status writeFileAtomic(const std::filesystem::path& path, std::string_view data, unsigned mode) {
  // One name per call: two threads writing the same file must not share a
  // temporary, or one would rename the other's half-written bytes into place.
  static std::atomic<unsigned long> counter{0};
  std::filesystem::path tmp;
  int fd = -1;
  for (int tries = 0; fd < 0 && tries < 100; ++tries) {
    tmp = path;
    tmp += ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0 && errno != EEXIST) break;  // a leftover of a crashed run only costs a new name
  }
  if (fd < 0) return fail(sysError("open", tmp));
  auto s = writeAll(fd, data, tmp);
  if (s && ::fsync(fd) != 0) s = fail(sysError("fsync", tmp));
  if (::close(fd) != 0 && s) s = fail(sysError("close", tmp));
  if (s && ::rename(tmp.c_str(), path.c_str()) != 0) s = fail(sysError("rename", path));
  if (!s) ::unlink(tmp.c_str());
  return s;
}

}  // namespace quorvel
