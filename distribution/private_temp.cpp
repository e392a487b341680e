/*
 * Keeps a build's temporary files in one folder per user and checks that folder each time it is
 * asked for. Scratch folders are made inside it. The sweep rebuilds the same path itself, so both
 * places must spell the folder name alike.
 */
#include "distribution/private_temp.h"
#include "base/descriptor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "base/file_io.h"

namespace quorvel {
namespace fs = std::filesystem;
namespace {

// Reads errno, so it has to come straight after the failed call.
Error fileError(std::string_view op, const fs::path& path) {
  return systemError(errno).wrap(std::string(op) + " " + path.string());
}

fs::path tempBase() {
  const char* base = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset.
  return fs::path(base && *base ? base : "/tmp");
}

}  // namespace

Result<fs::path> privateTempDir() {
  const fs::path dir = tempBase() / ("quorvel-" + std::to_string(::getuid()));
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(fileError("mkdir", dir));
  // Opened without following a link, then judged by what was opened.
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(fileError("open", dir));
  // Owner and mode come from the open descriptor, so a rename in between cannot change the answer.
  // A folder of this user with group or other bits is tightened to 0700.
  struct stat st {};
  Status s = ok();
  if (::fstat(fd, &st) != 0) s = fail(fileError("stat", dir));
  else if (st.st_uid != ::getuid()) s = fail("pasta temporária de outro usuário: " + dir.string(), ErrorKind::Denied);
  else if ((st.st_mode & 077) != 0 && ::fchmod(fd, 0700) != 0) s = fail(fileError("chmod", dir));
  ::close(fd);
  if (!s) return fail(s.error());
  return dir;
}

Result<fs::path> makePrivateScratchDir(std::string_view prefix) {
  auto dir = privateTempDir();
  if (!dir) return dir;
  return makeOwnedTempDir(*dir, prefix);
}

std::function<int()> buildLeftoverSweep() {
  const fs::path temp = tempBase();
  const fs::path own = temp / ("quorvel-" + std::to_string(::getuid()));
  return [temp, own] {
    return sweepLeftovers(own, {"quorvel-build-", "quorvel-deb-"}) +
           sweepLeftovers(temp, {"quorvel-payload-", "quorvel-dist-icon-"});
  };
}

Status writePrivateTempFile(const fs::path& file, std::string_view data, unsigned mode) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return fail(fileError("open", file));
  Status s = ok();
  if (const int code = writeAll(fd, data); code != 0) s = fail(systemError(code).wrap("write " + file.string()));
  // The umask can narrow the mode given to open, and a file already there keeps its old one.
  if (s && ::fchmod(fd, mode) != 0) s = fail(fileError("chmod", file));
  if (::close(fd) != 0 && s) s = fail(fileError("close", file));
  return s;
}

}  // namespace quorvel
