#include "workspace/folder_copy.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <utility>

#include "base/descriptor.h"
#include "base/file_io.h"
#include "base/paths.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;

std::string sysError(std::string_view op, const fs::path& path, int code = errno) {
  return std::string(op) + " " + path.string() + ": " + std::strerror(code);
}


// Every step goes through the descriptors of the two folders in hand, never
// through a path again: an entry swapped for a link between the look and the
// open is refused instead of followed.
struct Side {
  int dir;
  fs::path path;  // for the texts of errors only
};

// Entries of one folder in byte order of their names.
Result<std::vector<std::string>> sortedNames(const Side& from) {
  int fd = ::dup(from.dir);
  if (fd < 0) return fail(sysError("open", from.path));
  DIR* d = ::fdopendir(fd);
  if (!d) {
    const int code = errno;
    ::close(fd);
    return fail(sysError("open", from.path, code));
  }
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
    errno = 0;
  }
  const int code = errno;
  ::closedir(d);
  if (code != 0) return fail(sysError("readdir", from.path, code));
  std::sort(names.begin(), names.end());
  return names;
}

bool isLinkAt(int dir, const std::string& name) {
  struct stat st {};
  return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

// The target's folder of that name, made when missing; a link in its place is
// replaced by a folder.
Result<int> openTargetDir(const Side& to, const std::string& name) {
  const fs::path path = to.path / name;
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (::mkdirat(to.dir, name.c_str(), 0755) != 0 && errno != EEXIST) return fail(sysError("mkdir", path));
    int fd = ::openat(to.dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) return fd;
    const int code = errno;
    if (attempt > 0 || !isLinkAt(to.dir, name)) return fail(sysError("open", path, code));
    if (::unlinkat(to.dir, name.c_str(), 0) != 0) return fail(sysError("remove", path));
  }
  return fail(sysError("open", path, ELOOP));
}

// The target's file of that name, created or truncated; a link in its place is
// replaced by a file.
// Whole or absent under its name: a copy cut off (a full disk, a kill) never
// leaves half a file, and a link in the file's place is replaced, not followed.
Result<FileWriter> openTargetFile(const Side& to, const std::string& name) {
  return FileWriter::createIn(to.dir, to.path, name, 0666);
}

// Reads the file to its end, handing each chunk on; the sink's error ends it.
Status readChunks(int in, const fs::path& from, const std::function<Status(std::string_view)>& sink) {
  std::vector<char> buf(1 << 16);
  for (;;) {
    const ssize_t n = readSome(in, buf.data(), buf.size());
    if (n < 0) return fail(sysError("read", from));
    if (n == 0) return ok();
    if (auto s = sink(std::string_view(buf.data(), static_cast<size_t>(n))); !s) return s;
  }
}

Result<std::string> readAll(int in, const fs::path& from) {
  std::string out;
  auto s = readChunks(in, from, [&](std::string_view chunk) -> Status {
    out.append(chunk);
    return ok();
  });
  if (!s) return std::unexpected(s.error());
  return out;
}

// The regular file of that name in the folder, opened without following a
// link and without blocking on a FIFO; -1 (errno 0) for anything else.
int openRegularFileAt(const Side& from, const std::string& name) {
  int fd = ::openat(from.dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP) errno = 0;
    return -1;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    const int code = S_ISREG(st.st_mode) ? errno : 0;
    ::close(fd);
    errno = code;
    return -1;
  }
  if (int flags = ::fcntl(fd, F_GETFL); flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

class TreeWalk {
 public:
  TreeWalk(const std::set<std::string>& skip,
           const std::function<Status(const std::string&, std::string_view)>& visit)
      : skip_(skip), visit_(visit) {}

  Status walk(const Side& from, const std::string& rel) {
    auto names = sortedNames(from);
    if (!names) return std::unexpected(names.error());
    for (const auto& name : *names) {
      if (rel.empty() && skip_.contains(name)) continue;
      const std::string childRel = rel.empty() ? name : rel + "/" + name;
      const fs::path path = from.path / name;
      struct stat st {};
      if (::fstatat(from.dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(sysError("lstat", path));
      if (S_ISDIR(st.st_mode)) {
        UniqueFd dir(::openat(from.dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (dir.get() < 0) return fail(sysError("open", path));
        if (auto s = walk({dir.get(), path}, childRel); !s) return s;
        continue;
      }
      if (!S_ISREG(st.st_mode)) continue;
      UniqueFd file(openRegularFileAt(from, name));
      if (file.get() < 0) {
        if (errno == 0) continue;  // turned into a link or a special file meanwhile
        return fail(sysError("open", path));
      }
      auto bytes = readAll(file.get(), path);
      if (!bytes) return std::unexpected(bytes.error());
      if (auto s = visit_(childRel, *bytes); !s) return s;
    }
    return ok();
  }

 private:
  const std::set<std::string>& skip_;
  const std::function<Status(const std::string&, std::string_view)>& visit_;
};

class TreeCopy {
 public:
  TreeCopy(const std::set<std::string>& skip, FolderCopyReport& report) : skip_(skip), report_(report) {}

  Status copy(const Side& from, const Side& to, const std::string& rel) {
    auto names = sortedNames(from);
    if (!names) return std::unexpected(names.error());
    for (const auto& name : *names) {
      if (rel.empty() && skip_.contains(name)) continue;
      if (auto s = copyEntry(from, to, rel.empty() ? name : rel + "/" + name, name); !s) return s;
    }
    return ok();
  }

 private:
  Status copyEntry(const Side& from, const Side& to, const std::string& rel, const std::string& name) {
    const fs::path path = from.path / name;
    struct stat st {};
    if (::fstatat(from.dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(sysError("lstat", path));
    if (S_ISLNK(st.st_mode)) {
      report_.skippedLinks.push_back(rel);
      return ok();
    }
    if (S_ISDIR(st.st_mode)) {
      UniqueFd in(::openat(from.dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (in.get() < 0) return fail(sysError("open", path));
      auto out = openTargetDir(to, name);
      if (!out) return std::unexpected(out.error());
      UniqueFd outDir(*out);
      return copy({in.get(), path}, {outDir.get(), to.path / name}, rel);
    }
    // Special files are left out: a FIFO would block the copy for good.
    if (!S_ISREG(st.st_mode)) return ok();
    // Non-blocking only so that a FIFO put in its place cannot hang the open.
    UniqueFd in(::openat(from.dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (in.get() < 0) {
      if (errno == ELOOP) {
        report_.skippedLinks.push_back(rel);
        return ok();
      }
      return fail(sysError("open", path));
    }
    if (::fstat(in.get(), &st) != 0) return fail(sysError("stat", path));
    if (!S_ISREG(st.st_mode)) return ok();
    if (int flags = ::fcntl(in.get(), F_GETFL); flags >= 0) ::fcntl(in.get(), F_SETFL, flags & ~O_NONBLOCK);
    auto out = openTargetFile(to, name);
    if (!out) return std::unexpected(out.error());
    if (auto s = readChunks(in.get(), path, [&](std::string_view chunk) { return out->write(chunk); }); !s) return s;
    return out->commit();
  }

  const std::set<std::string>& skip_;
  FolderCopyReport& report_;
};

}  // namespace

Result<FolderCopyReport> copyDir(const fs::path& source, const fs::path& target,
                                 const std::set<std::string>& skipTopLevel) {
  UniqueFd in(::open(source.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (in.get() < 0) return fail(sysError("open", source));
  if (auto s = makeDirs(target); !s) return std::unexpected(s.error());
  UniqueFd out(::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (out.get() < 0) return fail(sysError("open", target));
  FolderCopyReport report;
  TreeCopy tree(skipTopLevel, report);
  if (auto s = tree.copy({in.get(), source}, {out.get(), target}, ""); !s) return std::unexpected(s.error());
  return report;
}

}  // namespace quorvel

namespace quorvel {

Status forEachTreeFile(const fs::path& root, const std::set<std::string>& skipTopLevel,
                       const std::function<Status(const std::string& rel, std::string_view bytes)>& visit) {
  UniqueFd in(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (in.get() < 0) return fail(sysError("open", root));
  return TreeWalk(skipTopLevel, visit).walk({in.get(), root}, "");
}

Result<std::vector<std::string>> sortedEntryNames(const fs::path& dir) {
  UniqueFd in(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (in.get() < 0) return fail(sysError("open", dir));
  return sortedNames({in.get(), dir});
}

Status writeFileBelow(const fs::path& root, const std::vector<std::string>& elements, std::string_view bytes) {
  return writeFileBelow(root, elements, [bytes](const ChunkSink& sink) { return sink(bytes); });
}

Status writeFileBelow(const fs::path& root, const std::vector<std::string>& elements,
                      const std::function<Status(const ChunkSink&)>& produce) {
  for (const auto& e : elements)
    if (e.empty() || e == "." || e == ".." || e.find('/') != std::string::npos || e.find('\0') != std::string::npos)
      return fail("caminho inválido: " + root.string());
  if (elements.empty()) return fail("caminho inválido: " + root.string());
  UniqueFd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return fail(sysError("open", root));
  fs::path at = root;
  for (size_t k = 0; k + 1 < elements.size(); ++k) {
    auto next = openTargetDir({dir.get(), at}, elements[k]);
    if (!next) return std::unexpected(next.error());
    UniqueFd child(*next);
    dir = std::move(child);
    at /= elements[k];
  }
  auto out = openTargetFile({dir.get(), at}, elements.back());
  if (!out) return std::unexpected(out.error());
  if (auto s = produce([&](std::string_view chunk) { return out->write(chunk); }); !s) return s;
  return out->commit();
}

}  // namespace quorvel
