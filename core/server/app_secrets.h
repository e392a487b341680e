#pragma once
// Each app's secret, the one proof with which a request acts for that app.
// It is the text of "sys/app-secrets/<app-id>" in the data root (0600, 32
// random bytes as hex), made the first time it is asked for and read from
// that file ever after, so every process of the data root agrees on it. A
// window hands it to its own app's page; a script of the same user that
// knows the data root may read it and act for the app as its window does.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/error.h"

namespace quorvel {

// The request header that carries an app's secret.
inline constexpr std::string_view kAppSecretHeader = "X-Quorvel-App-Secret";

class AppSecrets {
 public:
  // The data root's own ("sys/app-secrets"), found when first used.
  AppSecrets() = default;
  // `folder` holds one file per app, named by its id.
  explicit AppSecrets(std::filesystem::path folder);
  // `now` stands for the system clock, for tests of what is trusted when.
  AppSecrets(std::filesystem::path folder, std::function<std::chrono::system_clock::time_point()> now);
  static std::filesystem::path dataRootFolder();

  // The app's secret, made when it has none (or only a damaged one).
  Result<std::string> secretOf(std::string_view appID) const;
  // The app whose secret this is, or empty. `likely`, when given, is the app
  // the request names, whose file is read when the secret is not known yet.
  std::string appOf(std::string_view secret, std::string_view likely = {}) const;

  const std::filesystem::path& folder() const;

 private:
  struct Stamp {
    std::int64_t seconds = 0, nanoseconds = 0;
    std::uint64_t inode = 0;
    bool operator==(const Stamp&) const = default;
  };
  std::optional<Stamp> folderStamp() const;
  // Rereads every file; the caller holds mu_.
  void rescan() const;
  // Whether the app's file holds the secret of this digest now; the caller holds mu_.
  bool holds(const std::string& appID, std::string_view secret, const std::string& digest) const;
  std::chrono::system_clock::time_point now() const;

  // What a secret file was when it was last read: a file whose inode, size
  // and times are still the same holds the same secret, once its change time
  // lies far enough before that read for a later change to show in it.
  struct FileStamp {
    std::uint64_t device = 0, inode = 0;
    std::int64_t size = 0, mtimeS = 0, mtimeNs = 0, ctimeS = 0, ctimeNs = 0;
    bool operator==(const FileStamp&) const = default;
  };
  struct HeldFile {
    FileStamp stamp;
    std::string digest;
    bool trusted = false;
  };

  mutable std::once_flag found_;
  mutable std::filesystem::path folder_;
  mutable std::mutex mu_;
  // Digest of a secret -> its app; a lookup never compares secrets themselves.
  mutable std::unordered_map<std::string, std::string> apps_;
  mutable std::optional<Stamp> scannedAt_;
  mutable std::chrono::system_clock::time_point scanStarted_{};
  mutable std::unordered_map<std::string, HeldFile> files_;
  std::function<std::chrono::system_clock::time_point()> now_;
};

// A secret's form: 64 lower-case hex digits.
bool isAppSecretText(std::string_view text);

}  // namespace quorvel
