/*
 * Hashes the data root's path into a folder name, picks a base folder for it, and creates and
 * checks the result before handing out paths inside it. Nothing is cached, so every call reads the
 * environment and checks the folders again.
 */
#include "shell/host_paths.h"

#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "base/paths.h"

namespace quorvel::webhost {
namespace {

std::uint64_t fnv1a(std::string_view text) {
  std::uint64_t h = 1469598103934665603ull;
  for (unsigned char c : text) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

Status ensurePrivateDir(const std::filesystem::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return fail(fmt::format("não foi possível criar {}: {}", dir.string(), std::strerror(errno)));
  struct stat st {};
  // lstat does not follow a symbolic link, so a link left under this name fails the directory test
  // below even when it points to a folder of the user.
  if (::lstat(dir.c_str(), &st) != 0)
    return fail(fmt::format("não foi possível ler {}: {}", dir.string(), std::strerror(errno)));
  // Anyone who could enter this folder could drive every window of the user.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid())
    return fail(fmt::format("pasta do host de janelas não pertence ao usuário: {}", dir.string()));
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0)
    return fail(fmt::format("não foi possível proteger {}: {}", dir.string(), std::strerror(errno)));
  return ok();
}

}  // namespace

Result<HostPaths> hostPaths() {
  std::string key = fmt::format("quorvel-{:016x}", fnv1a(productRootDir().string()));
  // One byte stays for the terminating null. Under "/run/user/1000" the socket path takes 14 + 1 +
  // 24 + 10 = 49 bytes; a longer base that does not fit falls back to /tmp.
  constexpr std::size_t kSocketRoom = sizeof(sockaddr_un::sun_path) - 1;
  std::filesystem::path dir;
  // The session's own folder serves when it is what it should be: ours, 0700.
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && runtime[0] == '/') {
    struct stat st {};
    if (::stat(runtime, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 077) == 0 &&
        (std::filesystem::path(runtime) / key / "host.sock").string().size() <= kSocketRoom)
      dir = std::filesystem::path(runtime) / key;
  }
  if (dir.empty()) {
    std::filesystem::path mine = fmt::format("/tmp/quorvel-{}", ::getuid());
    // mkdir makes one level only, so the parent must exist, and pass the check, before the keyed
    // folder.
    if (auto s = ensurePrivateDir(mine); !s) return std::unexpected(s.error());
    dir = mine / key;
  }
  if (auto s = ensurePrivateDir(dir); !s) return std::unexpected(s.error());
  return HostPaths{dir, dir / "host.sock", dir / "host.lock", dir / "host.log"};
}

}  // namespace quorvel::webhost
