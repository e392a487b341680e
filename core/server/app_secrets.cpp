#include "core/server/app_secrets.h"

#include <fcntl.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/descriptor.h"
#include "base/http_message.h"
#include "base/identifier.h"
#include "base/paths.h"
#include "base/random_text.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kSecretBytes = 32;
// A secret file holds the secret and perhaps a line end; anything longer is not one.
constexpr std::size_t kMostFileBytes = 2 * kSecretBytes + 2;
// Folder times are coarse (a clock tick): a change within this long of a
// scan may carry the very time the scan saw.
constexpr auto kStampSlack = std::chrono::seconds(2);

std::string digestOf(std::string_view secret) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(secret.data()), secret.size(), digest);
  return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

Error fileError(std::string_view what, const fs::path& path, int code) {
  return Error::withCause(std::string(what) + " " + path.string() + ": " + std::strerror(code), systemError(code));
}

template <class Stamp>
Stamp stampOf(const struct stat& st) {
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino), st.st_size,
          st.st_mtim.tv_sec,                     st.st_mtim.tv_nsec,                    st.st_ctim.tv_sec,
          st.st_ctim.tv_nsec};
}

// The secret in the file, or nothing when it is missing or holds none;
// `seen`, when given, gets what the file was as it was read.
std::optional<std::string> readSecretFile(const fs::path& path, struct stat* seen = nullptr) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY));
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (seen) *seen = st;
  char buf[kMostFileBytes + 1];
  std::size_t have = 0;
  while (have < sizeof buf) {
    const ssize_t n = readSome(fd.get(), buf + have, sizeof buf - have);
    if (n <= 0) break;
    have += static_cast<std::size_t>(n);
  }
  if (have > kMostFileBytes) return std::nullopt;
  std::string text(trimSpace(std::string_view(buf, have)));
  if (!isAppSecretText(text)) return std::nullopt;
  // Only this user may read it, whatever made it.
  if ((st.st_mode & 077) != 0) (void)::fchmod(fd.get(), st.st_mode & 0700);
  return text;
}

Status writeWhole(int fd, std::string_view data) {
  if (const int code = writeAll(fd, data); code != 0) return fail(systemError(code));
  return ok();
}

}  // namespace

bool isAppSecretText(std::string_view text) {
  return text.size() == 2 * kSecretBytes &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

AppSecrets::AppSecrets(fs::path folder) : folder_(std::move(folder)) { std::call_once(found_, [] {}); }

AppSecrets::AppSecrets(fs::path folder, std::function<std::chrono::system_clock::time_point()> now)
    : folder_(std::move(folder)), now_(std::move(now)) {
  std::call_once(found_, [] {});
}

std::chrono::system_clock::time_point AppSecrets::now() const {
  return now_ ? now_() : std::chrono::system_clock::now();
}

bool AppSecrets::holds(const std::string& appID, std::string_view secret, const std::string& digest) const {
  const fs::path file = folder() / appID;
  // Every request asks: a file left as it was is looked at, not read again.
  auto known = files_.find(appID);
  if (known != files_.end() && known->second.trusted) {
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0) {
      files_.erase(known);
      return false;
    }
    if (S_ISREG(st.st_mode) && (st.st_mode & 077) == 0 && stampOf<FileStamp>(st) == known->second.stamp)
      return sameSecretText(known->second.digest, digest);
  }
  const auto readAt = now();
  struct stat st {};
  auto current = readSecretFile(file, &st);
  if (!current) {
    files_.erase(appID);
    return false;
  }
  const auto changed = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(st.st_ctim.tv_sec) + std::chrono::nanoseconds(st.st_ctim.tv_nsec)));
  // Opened to others, the file was closed to them by the read, which changed it.
  const bool trusted = (st.st_mode & 077) == 0 && changed + kStampSlack < readAt;
  files_[appID] = HeldFile{stampOf<FileStamp>(st), digestOf(*current), trusted};
  return sameSecretText(*current, secret);
}

fs::path AppSecrets::dataRootFolder() { return productSysDir() / "app-secrets"; }

const fs::path& AppSecrets::folder() const {
  std::call_once(found_, [this] { folder_ = dataRootFolder(); });
  return folder_;
}

Result<std::string> AppSecrets::secretOf(std::string_view appID) const {
  const std::string id = normalizeIdentifier(appID);
  if (auto valid = validateAppID(id); !valid) return fail(valid.error());
  const fs::path file = folder() / id;
  if (auto known = readSecretFile(file)) return *known;

  if (auto s = makePrivateDirs(folder()); !s) return fail(s.error());
  auto fresh = randomHex(kSecretBytes);
  if (!fresh) return fail(fresh.error());
  auto tag = randomHex(8);
  if (!tag) return fail(tag.error());
  // Written whole beside its place, then linked in: no process reads half a
  // secret, and of two that make one at once the first wins and both use it.
  const fs::path temp = folder() / (".new-" + *tag);
  UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return fail(fileError("não foi possível criar", temp, errno));
  // The file holds the secret alone, so its content is the header's value.
  auto written = writeWhole(fd.get(), *fresh);
  if (written && ::fsync(fd.get()) != 0) written = fail(systemError(errno));
  fd = UniqueFd();
  if (!written) {
    ::unlink(temp.c_str());
    return fail(Error::withCause("não foi possível gravar " + temp.string(), written.error()));
  }
  if (::link(temp.c_str(), file.c_str()) == 0) {
    ::unlink(temp.c_str());
    return *fresh;
  }
  const int linkError = errno;
  if (linkError == EEXIST) {
    if (auto theirs = readSecretFile(file)) {
      ::unlink(temp.c_str());
      return *theirs;
    }
    // What is there holds no secret: the new one takes its place.
    if (::rename(temp.c_str(), file.c_str()) == 0) return *fresh;
  }
  const int code = linkError == EEXIST ? errno : linkError;
  ::unlink(temp.c_str());
  return fail(fileError("não foi possível gravar", file, code));
}

std::optional<AppSecrets::Stamp> AppSecrets::folderStamp() const {
  struct stat st {};
  if (::stat(folder().c_str(), &st) != 0) return std::nullopt;
  return Stamp{st.st_mtim.tv_sec, st.st_mtim.tv_nsec, static_cast<std::uint64_t>(st.st_ino)};
}

void AppSecrets::rescan() const {
  scanStarted_ = std::chrono::system_clock::now();
  scannedAt_ = folderStamp();
  apps_.clear();
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder(), ec)) {
    const std::string name = entry.path().filename().string();
    if (!validateAppID(name)) continue;
    if (auto secret = readSecretFile(entry.path())) apps_[digestOf(*secret)] = name;
  }
}

std::string AppSecrets::appOf(std::string_view secret, std::string_view likely) const {
  secret = trimSpace(secret);
  if (!isAppSecretText(secret)) return "";
  const std::string digest = digestOf(secret);
  std::lock_guard lock(mu_);
  // A known secret still counts only while its file holds it: removing or
  // replacing the file takes it back.
  auto held = [&](const std::string& id) { return holds(id, secret, digest); };
  if (auto it = apps_.find(digest); it != apps_.end()) {
    if (held(it->second)) return it->second;
    apps_.erase(it);
  }
  // A file added since the last scan changes the folder's time; one made
  // within the same tick as the scan may not, so a recent time proves nothing.
  const auto stamp = folderStamp();
  const bool settled =
      stamp && scannedAt_ == stamp &&
      std::chrono::system_clock::time_point(std::chrono::seconds(stamp->seconds)) + kStampSlack < scanStarted_;
  if (!settled) {
    rescan();
    if (auto it = apps_.find(digest); it != apps_.end()) return it->second;
  }
  if (likely.empty()) return "";
  const std::string id = normalizeIdentifier(likely);
  if (!validateAppID(id) || !held(id)) return "";
  apps_[digest] = id;
  return id;
}

}  // namespace quorvel
