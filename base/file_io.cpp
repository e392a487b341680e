/*
 * Reads whole files, writes files so that a target name shows either the old content or the
 * complete new one, and clears away temporaries of dead processes. A FileWriter goes from create
 * through write to commit, which replaces the target, or commitNew, which refuses a taken name;
 * until then the data sits in an unnamed or hidden file, and destroying the writer discards it.
 * Temporary names carry the process id, which the sweep later reads back to tell an abandoned file
 * from one in use.
 */
#include "base/file_io.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace quorvel {
namespace {

namespace fs = std::filesystem;

std::atomic<FileWriteCall> gWrite{&::write};

// Reads errno, so it must run before any other call that could change it, close included.
Error sysError(std::string_view op, const fs::path& path) { return fileWriteError(op, path, errno); }

int closeKeepingErrno(int fd) {
  const int saved = errno;
  const int r = ::close(fd);
  errno = saved;
  return r;
}

}  // namespace

Error fileWriteError(std::string_view op, const fs::path& path, int code) {
  if (code == ENOSPC || code == EDQUOT) return Error("sem espaço em disco: " + path.string(), errnoKind(code));
  return Error(std::string(op) + " " + path.string() + ": " + std::strerror(code), errnoKind(code));
}

// Null puts the real write(2) back. The call in use until now is returned, so that a test can
// restore it.
FileWriteCall setFileWriteCallForTesting(FileWriteCall call) { return gWrite.exchange(call ? call : &::write); }

std::string atomicTempName(std::string_view leaf) {
  // One name per call: two threads writing the same file must not share a
  // temporary, or one would rename the other's half-written bytes into place.
  static std::atomic<unsigned long> counter{0};
  // The seventh call in process 412, for "a.txt", gives ".a.txt.tmp-412-7". isAtomicTempName
  // parses this shape, so the two must change together.
  return "." + std::string(leaf) + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
}

bool isAtomicTempName(std::string_view name, pid_t* owner) {
  auto at = name.rfind(".tmp-");
  if (at == std::string_view::npos || at == 0) return false;
  std::string_view rest = name.substr(at + 5);
  auto dash = rest.find('-');
  // The digits test accepts an empty string, so a missing pid or counter has to be refused here.
  if (dash == std::string_view::npos || dash == 0 || dash + 1 == rest.size()) return false;
  auto digits = [](std::string_view s) { return s.find_first_not_of("0123456789") == std::string_view::npos; };
  if (!digits(rest.substr(0, dash)) || !digits(rest.substr(dash + 1))) return false;
  pid_t pid = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + dash, pid);
  // A number too large for pid_t is refused here as well, and owner is written only on success.
  if (ec != std::errc() || pid <= 0) return false;
  if (owner) *owner = pid;
  return true;
}

Result<fs::path> makeOwnedTempDir(const fs::path& parent, std::string_view prefix) {
  // mkdtemp fills in the six X in place, so templ holds the real path afterwards. The pid before
  // the dash is what sweepLeftovers reads.
  std::string templ = (parent / (std::string(prefix) + std::to_string(::getpid()) + "-XXXXXX")).string();
  if (!::mkdtemp(templ.data())) return fail(fileWriteError("mkdtemp", templ, errno));
  return fs::path(templ);
}

namespace {

// Seconds since the epoch at which the process started; 0 when unknown.
double processStartTime(pid_t pid) {
  auto stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return 0;
  // The process name stands in parentheses and may itself hold spaces or ")", so only the last one
  // is a sure start for counting fields.
  auto close = stat->rfind(')');
  if (close == std::string::npos) return 0;
  // Field 22 (start time in clock ticks after boot); the text after ")" begins at field 3.
  const char* at = stat->c_str() + close + 1;
  unsigned long long ticks = 0;
  for (int field = 3; field <= 22 && *at; ++field) {
    while (*at == ' ') ++at;
    if (field == 22) ticks = std::strtoull(at, nullptr, 10);
    while (*at && *at != ' ') ++at;
  }
  auto boot = readFile("/proc/stat");
  if (!boot || ticks == 0) return 0;
  auto line = boot->find("\nbtime ");
  if (line == std::string::npos) return 0;
  // The 7 skips the newline and "btime ". With a btime of 1000, 5000 ticks and 100 ticks a second,
  // the result is 1050.
  const double bootTime = std::strtod(boot->c_str() + line + 7, nullptr);
  const long hz = ::sysconf(_SC_CLK_TCK);
  return hz > 0 ? bootTime + static_cast<double>(ticks) / static_cast<double>(hz) : 0;
}

bool allOf(std::string_view s, std::string_view set) {
  return !s.empty() && s.find_first_not_of(set) == std::string_view::npos;
}

constexpr std::string_view kDigits = "0123456789";
constexpr std::string_view kTempChars = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";

// A mkstemp/mkdtemp suffix: six letters or digits.
bool isRandomSuffix(std::string_view s) { return s.size() == 6 && allOf(s, kTempChars); }

}  // namespace

bool leftoverOwnerAlive(pid_t pid, std::time_t changed) {
  if (pid <= 0) return false;
  // Signal 0 only tests for existence. EPERM still means that the process exists, so just ESRCH
  // counts as gone.
  if (::kill(pid, 0) != 0 && errno == ESRCH) return false;
  // The pid may have passed to a newer process. For a file changed at 1000, a start at 1002 rules
  // that process out, while 1000.5 does not; an unknown start counts as alive, so the file stays.
  const double started = processStartTime(pid);
  // Started more than a second after the last change: not the maker.
  if (started > 0 && started > static_cast<double>(changed) + 1) return false;
  return true;
}

// Removal needs a recognised name and a sign of abandonment: an owner that is gone or, for names
// with no pid, a last change over a day ago.
int sweepLeftovers(const fs::path& folder, std::initializer_list<std::string_view> folderPrefixes) {
  const std::time_t dayAgo = std::time(nullptr) - 24 * 60 * 60;
  int removed = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    struct stat st {};
    // lstat does not follow links, so a symbolic link is neither type accepted below and is left
    // alone, as are other users' entries.
    if (::lstat(it->path().c_str(), &st) != 0 || st.st_uid != ::getuid()) continue;
    const bool isDir = S_ISDIR(st.st_mode);
    if (!isDir && !S_ISREG(st.st_mode)) continue;
    const std::time_t changed = st.st_mtime;
    bool leftover = false;
    pid_t owner = 0;
    std::string_view whole(name);
    // libzip's own temporary beside a hidden archive: "<temp>.XXXXXX".
    std::string_view stem = whole;
    // ".a.zip.tmp-412-7.Ab3dE9" loses its last seven characters here, so that pid 412 can be read
    // from the stem.
    if (stem.size() > 7 && stem[stem.size() - 7] == '.' && isRandomSuffix(stem.substr(stem.size() - 6)))
      stem = stem.substr(0, stem.size() - 7);
    if (!isDir && (isAtomicTempName(whole, &owner) || isAtomicTempName(stem, &owner))) {
      leftover = !leftoverOwnerAlive(owner, changed);
    } else if (!isDir && stem != whole && stem.ends_with(".zip")) {
      leftover = changed < dayAgo;  // an older run's, which named no process
    } else if (isDir) {
      for (std::string_view prefix : folderPrefixes) {
        if (!whole.starts_with(prefix)) continue;
        // With the prefix "job-", "job-412-Ab3dE9" belongs to process 412, while "job-Ab3dE9"
        // names no process and goes by age. The first matching prefix decides; later ones are not
        // tried.
        std::string_view rest = whole.substr(prefix.size());
        auto dash = rest.find('-');
        if (dash != std::string_view::npos && allOf(rest.substr(0, dash), kDigits) &&
            isRandomSuffix(rest.substr(dash + 1))) {
          leftover = !leftoverOwnerAlive(std::atoi(std::string(rest.substr(0, dash)).c_str()), changed);
        } else if (isRandomSuffix(rest)) {
          leftover = changed < dayAgo;
        }
        break;
      }
    }
    if (!leftover) continue;
    std::error_code r;
    if (isDir ? fs::remove_all(it->path(), r) > 0 : fs::remove(it->path(), r)) ++removed;
  }
  return removed;
}

Result<std::string> readFile(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(sysError("open", path));
  std::string out;
  char buf[65536];
  // Reads to the end and not up to a size from stat, because files under /proc report a size of
  // zero.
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

Result<FileWriter> FileWriter::create(const fs::path& target, unsigned mode) {
  fs::path folder = target.parent_path();
  const std::string leaf = target.filename().string();
  if (leaf.empty() || leaf == "." || leaf == "..") return fail("caminho inválido: " + target.string(), ErrorKind::Invalid);
  const fs::path opened = folder.empty() ? fs::path(".") : folder;
  int dir = ::open(opened.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return fail(sysError("open", opened));
  auto out = createIn(dir, opened, leaf, mode);
  ::close(dir);
  // Back to the path as given: a bare "a.txt" was opened through ".", but its messages should not
  // say "./a.txt".
  if (out) out->folder_ = std::move(folder);
  return out;
}

Result<FileWriter> FileWriter::createIn(int dirFd, const fs::path& folder, std::string_view leaf, unsigned mode) {
  if (leaf.empty() || leaf == "." || leaf == ".." || leaf.find('/') != std::string_view::npos)
    return fail("caminho inválido: " + (folder / std::string(leaf)).string(), ErrorKind::Invalid);
  FileWriter w;
  w.folder_ = folder;
  w.leaf_ = std::string(leaf);
  w.dir_ = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 3);
  if (w.dir_ < 0) return fail(sysError("open", folder));
  // Unnamed until it is whole: a kill at any point leaves nothing to clean.
  w.fd_ = ::openat(w.dir_, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
  if (w.fd_ < 0) {
    // These codes can mean that the file system or kernel has no O_TMPFILE, so a hidden named file
    // is tried instead; others, such as EACCES, are real failures.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL && errno != ENOENT)
      return fail(sysError("open", folder / w.leaf_));
    for (int tries = 0; w.fd_ < 0 && tries < 100; ++tries) {
      w.tempLeaf_ = atomicTempName(w.leaf_);
      w.fd_ = ::openat(w.dir_, w.tempLeaf_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
      if (w.fd_ < 0 && errno != EEXIST) break;  // a leftover of a crashed run only costs a new name
    }
    if (w.fd_ < 0) {
      auto e = sysError("open", folder / w.tempLeaf_);
      // Cleared so that drop cannot unlink a name this writer never created, perhaps another's
      // file after EEXIST.
      w.tempLeaf_.clear();
      return fail(e);
    }
  }
  return w;
}

FileWriter::FileWriter(FileWriter&& o) noexcept
    : dir_(std::exchange(o.dir_, -1)),
      fd_(std::exchange(o.fd_, -1)),
      folder_(std::move(o.folder_)),
      leaf_(std::move(o.leaf_)),
      tempLeaf_(std::exchange(o.tempLeaf_, {})),
      written_(o.written_),
      flushed_(o.flushed_) {}

FileWriter& FileWriter::operator=(FileWriter&& o) noexcept {
  if (this != &o) {
    drop();
    dir_ = std::exchange(o.dir_, -1);
    fd_ = std::exchange(o.fd_, -1);
    folder_ = std::move(o.folder_);
    leaf_ = std::move(o.leaf_);
    tempLeaf_ = std::exchange(o.tempLeaf_, {});
    written_ = o.written_;
    flushed_ = o.flushed_;
  }
  return *this;
}

FileWriter::~FileWriter() { drop(); }

void FileWriter::drop() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  // The name is removed relative to dir_, so dir_ is closed last. An unnamed file vanishes once
  // its descriptor closes.
  if (!tempLeaf_.empty() && dir_ >= 0) ::unlinkat(dir_, tempLeaf_.c_str(), 0);
  tempLeaf_.clear();
  if (dir_ >= 0) ::close(std::exchange(dir_, -1));
}

Status FileWriter::write(std::string_view data) {
  if (fd_ < 0) return fail("arquivo já fechado: " + (folder_ / leaf_).string());
  const auto call = gWrite.load();
  while (!data.empty()) {
    ssize_t n = call(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(sysError("write", folder_ / leaf_));
    }
    data.remove_prefix(static_cast<size_t>(n));
    written_ += static_cast<size_t>(n);
  }
  return ok();
}

Status FileWriter::flush() {
  if (fd_ < 0) return fail("arquivo já fechado: " + (folder_ / leaf_).string());
  if (flushed_) return ok();
  // Delayed allocation reports a full disk only here on some file systems.
  if (::fsync(fd_) != 0) return fail(sysError("fsync", folder_ / leaf_));
  flushed_ = true;
  return ok();
}

namespace {

// Gives an unnamed file a name in the folder; EEXIST when it is taken.
int linkUnnamed(int fd, int dir, const char* leaf) {
  char self[64];
  std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
  if (::linkat(AT_FDCWD, self, dir, leaf, AT_SYMLINK_FOLLOW) == 0) return 0;
  if (errno != ENOENT) return errno;
  // Without /proc: the direct form, which some systems allow.
  if (::linkat(fd, "", dir, leaf, AT_EMPTY_PATH) == 0) return 0;
  return errno;
}

}  // namespace

Status FileWriter::commit() {
  // Flushing comes first, so a full disk reported there leaves the old target as it was.
  if (auto s = flush(); !s) return s;
  const fs::path target = folder_ / leaf_;
  if (tempLeaf_.empty()) {
    // linkat cannot replace: the file takes a hidden name first, for an instant.
    std::string hidden;
    int err = EEXIST;
    for (int tries = 0; err == EEXIST && tries < 100; ++tries) {
      hidden = atomicTempName(leaf_);
      err = linkUnnamed(fd_, dir_, hidden.c_str());
    }
    if (err != 0) return fail(fileWriteError("link", target, err));
    // From here on the file has a name, and drop removes it if the close or the rename fails.
    tempLeaf_ = hidden;
  }
  if (closeKeepingErrno(std::exchange(fd_, -1)) != 0) return fail(sysError("close", target));
  // Both names are in dir_, so the rename stays in one file system and replaces an existing target
  // in one step.
  if (::renameat(dir_, tempLeaf_.c_str(), dir_, leaf_.c_str()) != 0) return fail(sysError("rename", target));
  tempLeaf_.clear();
  ::close(std::exchange(dir_, -1));
  return ok();
}

Result<bool> FileWriter::commitNew(std::string_view leaf) {
  if (leaf.empty() || leaf == "." || leaf == ".." || leaf.find('/') != std::string_view::npos)
    return fail("caminho inválido: " + (folder_ / std::string(leaf)).string(), ErrorKind::Invalid);
  if (auto s = flush(); !s) return std::unexpected(s.error());
  const std::string name(leaf);
  const fs::path target = folder_ / name;
  if (tempLeaf_.empty()) {
    int err = linkUnnamed(fd_, dir_, name.c_str());
    // False means only that the name is taken: the writer keeps its descriptors, so the caller can
    // try another name.
    if (err == EEXIST) return false;
    if (err != 0) return fail(fileWriteError("link", target, err));
  } else {
    // A plain rename would silently replace a file that already has this name.
    if (::renameat2(dir_, tempLeaf_.c_str(), dir_, name.c_str(), RENAME_NOREPLACE) != 0) {
      if (errno == EEXIST) return false;
      if (errno != EINVAL && errno != ENOSYS) return fail(sysError("rename", target));
      // No exclusive rename here: a link refuses a taken name just the same.
      if (::linkat(dir_, tempLeaf_.c_str(), dir_, name.c_str(), 0) != 0) {
        if (errno == EEXIST) return false;
        return fail(sysError("link", target));
      }
      ::unlinkat(dir_, tempLeaf_.c_str(), 0);
    }
    tempLeaf_.clear();
  }
  leaf_ = name;
  ::close(std::exchange(fd_, -1));
  ::close(std::exchange(dir_, -1));
  return true;
}

Status writeFileAtomic(const fs::path& path, std::string_view data, unsigned mode) {
  auto w = FileWriter::create(path, mode);
  if (!w) return std::unexpected(w.error());
  // Leaving early destroys w, which drops the unfinished data; the target is untouched.
  if (auto s = w->write(data); !s) return s;
  return w->commit();
}

Status writeFile(const fs::path& path, std::string_view data, unsigned mode) {
  return writeFileAtomic(path, data, mode);
}

}  // namespace quorvel
