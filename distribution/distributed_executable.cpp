#include "distribution/distributed_executable.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <vector>

#include "base/descriptor.h"
#include "core/launch/launch_args.h"
#include "distribution/distribution_payload.h"

namespace quorvel {
namespace fs = std::filesystem;
namespace {

Error fileError(std::string_view op, const fs::path& path) {
  return systemError(errno).wrap(std::string(op) + " " + path.string());
}

Status writeAll(int fd, std::string_view data, const fs::path& path) {
  if (const int code = quorvel::writeAll(fd, data); code != 0)
    return fail(systemError(code).wrap("write " + path.string()));
  return ok();
}

// Copies the whole archive file and counts what it copied: the trailer gives
// the length of the bytes written, whatever the file's size said earlier.
Result<std::uint64_t> appendFile(int out, const fs::path& outPath, const fs::path& from) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (in < 0) return fail(fileError("open", from));
  std::vector<char> buffer(std::size_t{1} << 20);
  std::uint64_t total = 0;
  Result<std::uint64_t> result = total;
  for (;;) {
    const ssize_t n = readSome(in, buffer.data(), buffer.size());
    if (n < 0) {
      result = fail(fileError("read", from));
      break;
    }
    if (n == 0) {
      result = total;
      break;
    }
    if (Status s = writeAll(out, {buffer.data(), static_cast<std::size_t>(n)}, outPath); !s) {
      result = fail(s.error());
      break;
    }
    total += static_cast<std::uint64_t>(n);
  }
  ::close(in);
  return result;
}

}  // namespace

fs::path distributedExecutablePath(const fs::path& folder, std::string_view appID) { return folder / appID; }

Result<std::string> runningExecutableBase() {
  auto self = currentExecutablePath();
  if (!self) return fail(self.error());
  auto base = readExecutableBase(*self);
  if (!base) return fail(Error::withCause(std::string(kReadBaseExecutableFailedText) + ": " + base.error().text(),
                                          base.error()));
  return base;
}

Status writeDistributedExecutable(const fs::path& path, std::string_view base, const fs::path& payloadZip) {
  const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
  std::string templ = (folder / ("." + path.filename().string() + "-XXXXXX")).string();
  const int fd = ::mkostemp(templ.data(), O_CLOEXEC);
  if (fd < 0) return fail(fileError("mkstemp", templ));
  const fs::path tmp = templ;

  Status s = writeAll(fd, base, tmp);
  if (s) {
    auto payloadSize = appendFile(fd, tmp, payloadZip);
    if (!payloadSize) s = fail(payloadSize.error());
    else s = writeAll(fd, distributionTrailer(*payloadSize), tmp);
  }
  if (s && ::fchmod(fd, 0755) != 0) s = fail(fileError("chmod", tmp));
  if (s && ::fsync(fd) != 0) s = fail(fileError("fsync", tmp));
  if (::close(fd) != 0 && s) s = fail(fileError("close", tmp));
  if (s && ::rename(tmp.c_str(), path.c_str()) != 0) s = fail(fileError("rename", path));
  if (!s) ::unlink(tmp.c_str());
  return s;
}

}  // namespace quorvel
