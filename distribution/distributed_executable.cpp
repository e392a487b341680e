#include "distribution/distributed_executable.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <vector>

#include "base/descriptor.h"
#include "base/file_io.h"
#include "core/launch/launch_args.h"
#include "distribution/distribution_payload.h"

namespace quorvel {
namespace fs = std::filesystem;
namespace {

Error fileError(std::string_view op, const fs::path& path) {
  return systemError(errno).wrap(std::string(op) + " " + path.string());
}

// Copies the whole archive file and counts what it copied: the trailer gives
// the length of the bytes written, whatever the file's size said earlier.
Result<std::uint64_t> appendFile(FileWriter& out, const fs::path& from) {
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
    if (Status s = out.write({buffer.data(), static_cast<std::size_t>(n)}); !s) {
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
  // Unnamed in the output folder until whole: a full disk or a kill leaves no
  // half program there, under its name or any other.
  auto file = FileWriter::create(path, 0755);
  if (!file) return fail(file.error());
  if (Status s = file->write(base); !s) return s;
  auto payloadSize = appendFile(*file, payloadZip);
  if (!payloadSize) return fail(payloadSize.error());
  if (Status s = file->write(distributionTrailer(*payloadSize)); !s) return s;
  // The mode asked for, whatever the umask.
  if (::fchmod(file->fd(), 0755) != 0) return fail(fileError("chmod", path));
  return file->commit();
}

}  // namespace quorvel
