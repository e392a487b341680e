#include "core/server/remembered_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quorvel {
namespace {

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

}  // namespace

Result<std::string> readOpenFile(const UniqueFd& file, uint64_t offset, std::size_t size) {
  std::string out;
  int error = 0;
  out.resize_and_overwrite(size, [&](char* data, std::size_t room) {
    std::size_t got = 0;
    while (got < room) {
      ssize_t n = ::pread(file.get(), data + got, room - got, static_cast<off_t>(offset + got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) error = errno;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    return got;
  });
  if (error) return fail(std::string("read: ") + std::strerror(error));
  return out;
}

RememberedFiles& RememberedFiles::ofThisThread() {
  thread_local RememberedFiles files;
  return files;
}

bool RememberedFiles::changesPending() { return !watch_ || watch_->changed(); }

void RememberedFiles::forget() {
  files_.clear();
  bytes_ = 0;
  openFiles_ = 0;
  watch_.reset();
}

const RememberedFiles::File* RememberedFiles::find(const std::string& path) {
  if (files_.empty()) return nullptr;
  if (changesPending()) {
    forget();
    return nullptr;
  }
  auto it = files_.find(path);
  return it == files_.end() ? nullptr : &it->second;
}

Result<RememberedFiles::File> RememberedFiles::keep(const UniqueFd& file, const struct stat& st, std::string type,
                                                    bool bytes, const std::string& appFolder,
                                                    const std::vector<std::string_view>& segments,
                                                    const std::string& path) {
  const size_t size = bytes ? static_cast<size_t>(st.st_size) : 0;
  const bool room = files_.size() < kFiles && bytes_ + size <= kBytes && (bytes || openFiles_ < kOpenFiles);
  if (!room || (watch_ && changesPending())) forget();
  if (!watch_) watch_ = std::make_unique<ChangeWatch>();
  // The watches go in before the bytes are read: a change from then on is
  // reported, one before is in what is read.
  bool watched = watch_->watchFolder(appFolder);
  std::string folder = appFolder;
  for (size_t i = 0; watched && i + 1 < segments.size(); ++i) {
    folder += '/';
    folder.append(segments[i]);
    watched = watch_->watchFolder(folder);
  }
  watched = watched && watch_->watchFile(path);

  File read{st, std::move(type), {}, nullptr};
  if (bytes) {
    auto content = readOpenFile(file, 0, size);
    if (!content) return std::unexpected(content.error());
    read.content = std::move(*content);
  }
  if (!watched || read.content.size() != size) return read;

  // Whatever moved before the watches shows here: the path must still lead
  // to the file that was opened, and no index.php may have come meanwhile.
  struct stat now {}, entry {};
  const bool stillThere = ::fstatat(AT_FDCWD, path.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && sameFile(now, st);
  const std::string indexPHP = appFolder + "/index.php";
  const bool noPHP = ::stat(indexPHP.c_str(), &entry) != 0 || !S_ISREG(entry.st_mode);
  if (!stillThere || !noPHP || changesPending()) {
    forget();
    return read;
  }
  File kept = read;
  if (!bytes) {
    // The engine closes what it is given: each answer gets a copy of this one.
    auto open = std::make_shared<const UniqueFd>(::fcntl(file.get(), F_DUPFD_CLOEXEC, 0));
    if (!*open) return read;
    kept.open = std::move(open);
  }
  auto& slot = files_[path];
  bytes_ = bytes_ - slot.content.size() + kept.content.size();
  openFiles_ = openFiles_ - (slot.open ? 1 : 0) + (kept.open ? 1 : 0);
  slot = std::move(kept);
  return read;
}

}  // namespace quorvel
