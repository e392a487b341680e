/*
 * Keeps files in memory for one thread and hands them out until a watched path changes. An entry
 * is made in keep, which takes a file already open, sets the watches, reads or maps it, and stores
 * it only if the path still leads to the same file. A check that fails there leaves the file
 * usable for the current answer but not remembered. The entries share one watch, so a change to
 * one path drops them all, along with the byte and descriptor counts.
 */
#include "core/server/remembered_files.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quorvel {
namespace {

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// A read-only view of a whole file, unmapped when the last answer sending
// from it ends.
class Mapping {
 public:
  Mapping(void* data, size_t size) : data_(data), size_(size) {}
  ~Mapping() { ::munmap(data_, size_); }
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  std::string_view bytes() const { return {static_cast<const char*>(data_), size_}; }

 private:
  void* data_;
  size_t size_;
};

SharedBytes mapWhole(const UniqueFd& file, size_t size) {
  void* data = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, file.get(), 0);
  if (data == MAP_FAILED) return {};
  auto mapping = std::make_shared<const Mapping>(data, size);
  // Taken before the move below, which leaves the pointer null.
  const std::string_view bytes = mapping->bytes();
  return {std::move(mapping), bytes};
}

}  // namespace

Result<std::string> readOpenFile(const UniqueFd& file, uint64_t offset, std::size_t size) {
  std::string out;
  int error = 0;
  out.resize_and_overwrite(size, [&](char* data, std::size_t room) {
    std::size_t got = 0;
    while (got < room) {
      ssize_t n = ::pread(file.get(), data + got, room - got, static_cast<off_t>(offset + got));
      // A signal only interrupts the read, so it goes on at the same offset. Zero means the file
      // ended early, and the string then gets just the bytes that arrived.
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

// Having no watch counts as a change, since nothing would report one.
bool RememberedFiles::changesPending() { return !watch_ || watch_->changed(); }

void RememberedFiles::forget() {
  files_.clear();
  bytes_ = 0;
  mappedBytes_ = 0;
  openFiles_ = 0;
  watch_.reset();
}

// The pointer leads into the map: it holds until the entries are forgotten or this path is kept
// again, so it must not be stored.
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
                                                    const std::string& path, std::span<const AppEntry> entries) {
  const auto fileSize = static_cast<size_t>(st.st_size);
  const size_t size = bytes ? fileSize : 0;
  // With bytes false, a 100 KiB file is mapped only, a 300 KiB one mapped and kept open, a 5 MiB
  // one only open. An empty file cannot be mapped, so it is kept open.
  const bool mapped = !bytes && fileSize > 0 && fileSize <= kMapUpTo;
  const bool open = !bytes && (!mapped || fileSize >= kAlsoOpenFrom);
  const bool room = files_.size() < kFiles && bytes_ + size <= kBytes &&
                    (!mapped || mappedBytes_ + fileSize <= kMappedBytes) && (!open || openFiles_ < kOpenFiles);
  // Reaching a limit empties the whole store instead of choosing an entry to drop.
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

  File read{st, std::move(type), {}, nullptr, nullptr, false};
  if (bytes) {
    auto content = readOpenFile(file, 0, size);
    if (!content) return std::unexpected(content.error());
    auto owned = std::make_shared<const std::string>(std::move(*content));
    read.content = SharedBytes{owned, *owned};
  }
  // A size that differs from the earlier stat means the file changed while it was read; it is
  // returned but not stored.
  if (!watched || read.content.bytes.size() != size) return read;

  // Whatever moved before the watches shows here: the path must still lead
  // to the file that was opened, and no entry's file may have come meanwhile.
  struct stat now {};
  const bool stillThere = ::fstatat(AT_FDCWD, path.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && sameFile(now, st);
  // The queue is asked last, so that it also covers changes made during the two checks before it.
  if (!stillThere || holdsAppEntry(appFolder, entries) || changesPending()) {
    forget();
    return read;
  }
  File kept{read.st, read.type, read.content, nullptr, nullptr, mapped};
  if (mapped) {
    kept.content = mapWhole(file, fileSize);
    if (kept.content.bytes.size() != fileSize) return read;
  }
  if (open) {
    // The engine closes what it is given: each answer gets a copy of this one.
    auto copy = std::make_shared<const UniqueFd>(::fcntl(file.get(), F_DUPFD_CLOEXEC, 0));
    if (!*copy) return read;
    kept.open = std::move(copy);
  }
  // A file that is only open gets no prepared answer, as its bytes are not in memory.
  if (!kept.open || kept.mapped) kept.answer = std::make_shared<HttpKeptAnswer>();
  auto& slot = files_[path];
  const auto charge = [](const File& f, bool isMapped) { return f.mapped == isMapped ? f.content.bytes.size() : 0; };
  // The old entry's share comes off before the new one's is added; a new slot is empty and takes
  // off nothing. Replacing 10 KiB of read bytes with a 1 MiB mapping lowers bytes_ by 10 KiB and
  // raises mappedBytes_ by 1 MiB.
  bytes_ = bytes_ - charge(slot, false) + charge(kept, false);
  mappedBytes_ = mappedBytes_ - charge(slot, true) + charge(kept, true);
  openFiles_ = openFiles_ - (slot.open ? 1 : 0) + (kept.open ? 1 : 0);
  slot = std::move(kept);
  return read;
}

}  // namespace quorvel
