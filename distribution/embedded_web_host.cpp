/*
 * Puts the web host linked into the executable on disk as a runnable file and hands back its path.
 * The folder is named after the SHA-256 of the content, so a different build lands in a different
 * folder and a copy that is already right is returned without a write. After a write the file is
 * read back and compared, and only then are the other folders beside it deleted.
 */
#include "distribution/embedded_web_host.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "base/file_io.h"
#include "base/hex.h"
#include "base/paths.h"

// Defined by the executable's blob unit; absent from programs built without it.
extern "C" {
extern const char quorvel_web_host_begin[] __attribute__((weak));
extern const char quorvel_web_host_end[] __attribute__((weak));
}

namespace quorvel {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kHostName = "quorvel-web-host";

std::string sha256Hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
  return hexText(std::string_view(reinterpret_cast<const char*>(digest), size));
}

// Whether the file (itself, never through a link) holds exactly these bytes.
bool holds(const fs::path& file, std::string_view bytes, const std::string& digest) {
  struct stat st{};
  // lstat describes a link itself and not its target, so a link fails the regular-file test.
  // Comparing sizes first spares reading and hashing a file that cannot match.
  if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<size_t>(st.st_size) != bytes.size())
    return false;
  auto content = readFile(file);
  return content && sha256Hex(*content) == digest;
}

}  // namespace

std::string_view embeddedWebHostBytes() {
  if (!quorvel_web_host_begin || !quorvel_web_host_end) return {};
  return {quorvel_web_host_begin, static_cast<size_t>(quorvel_web_host_end - quorvel_web_host_begin)};
}

Result<fs::path> installEmbeddedWebHost(std::string_view bytes, const fs::path& dataRoot) {
  if (bytes.empty()) return fail("este executável não traz o programa que mostra as janelas");
  const std::string digest = sha256Hex(bytes);
  const fs::path hosts = dataRoot / "sys" / "web-host";
  // These 16 hex digits, 8 bytes of the digest, only name the folder; holds still compares the
  // full digest.
  const fs::path folder = hosts / digest.substr(0, 16);
  const fs::path host = folder / kHostName;
  if (holds(host, bytes, digest)) return host;

  if (auto s = makePrivateDirs(folder); !s) return fail(s.error());
  if (auto s = writeFileAtomic(host, bytes, 0700); !s) return fail(s.error());
  if (!holds(host, bytes, digest)) return fail("o programa que mostra as janelas não foi gravado por inteiro: " + host.string());
  // A host of an earlier build may still run: its file can go all the same.
  std::error_code ec;
  for (fs::directory_iterator it(hosts, ec), end; !ec && it != end; it.increment(ec))
    if (it->path() != folder) {
      // A code of its own, so a folder that cannot be removed neither ends the loop nor fails the
      // install.
      std::error_code rm;
      fs::remove_all(it->path(), rm);
    }
  return host;
}

}  // namespace quorvel
