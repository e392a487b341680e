#include "workspace/folder_copy.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "base/paths.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;

std::string sysError(std::string_view op, const fs::path& path) {
  return std::string(op) + " " + path.string() + ": " + std::strerror(errno);
}

class FileHandle {
 public:
  explicit FileHandle(int fd) : fd_(fd) {}
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  ~FileHandle() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now, so a failed close of the written file is seen.
  bool close() {
    int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0;
  }

 private:
  int fd_;
};

Status copyFile(const fs::path& from, const fs::path& to) {
  if (auto s = makeDirs(to.parent_path()); !s) return s;
  FileHandle in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return fail(sysError("open", from));
  FileHandle out(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (out.get() < 0) return fail(sysError("open", to));
  std::vector<char> buf(1 << 16);
  for (;;) {
    ssize_t n = ::read(in.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(sysError("read", from));
    }
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out.get(), buf.data() + done, static_cast<size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return fail(sysError("write", to));
      }
      done += w;
    }
  }
  if (!out.close()) return fail(sysError("close", to));
  return ok();
}

// Entries of one folder in byte order of their names.
Result<std::vector<std::string>> sortedNames(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return fail("open " + dir.string() + ": " + ec.message());
  std::vector<std::string> names;
  for (; it != fs::directory_iterator(); it.increment(ec)) names.push_back(it->path().filename().string());
  if (ec) return fail("readdir " + dir.string() + ": " + ec.message());
  std::sort(names.begin(), names.end());
  return names;
}

Status copyTree(const fs::path& source, const fs::path& target, const fs::path& rel,
                const std::set<std::string>& skip) {
  auto names = sortedNames(source / rel);
  if (!names) return std::unexpected(names.error());
  for (const auto& name : *names) {
    if (rel.empty() && skip.contains(name)) continue;
    auto entryRel = rel / name;
    auto from = source / entryRel;
    std::error_code ec;
    auto st = fs::symlink_status(from, ec);
    if (ec) return fail("lstat " + from.string() + ": " + ec.message());
    if (st.type() == fs::file_type::directory) {
      if (auto s = makeDirs(target / entryRel); !s) return s;
      if (auto s = copyTree(source, target, entryRel, skip); !s) return s;
      continue;
    }
    // A link counts for the file it names. Links to folders (which could loop)
    // and special files (a FIFO would block the copy for good) are left out.
    if (st.type() == fs::file_type::symlink) st = fs::status(from, ec);
    if (st.type() != fs::file_type::regular) continue;
    if (auto s = copyFile(from, target / entryRel); !s) return s;
  }
  return ok();
}

}  // namespace

Status copyDir(const fs::path& source, const fs::path& target, const std::set<std::string>& skipTopLevel) {
  return copyTree(source, target, fs::path(), skipTopLevel);
}

}  // namespace quorvel
