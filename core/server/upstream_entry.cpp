#include "core/server/upstream_entry.h"

#include <sys/stat.h>
#include <time.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

namespace quorvel {
namespace {

// What a file's status says of its content: a write, a rename over it or a
// new copy changes one of these.
struct FileStamp {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{}, ctime{};
  bool operator==(const FileStamp& o) const {
    return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
  }
};

std::optional<FileStamp> stampOf(const std::filesystem::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return std::nullopt;
  return FileStamp{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

// The entry files readied and untouched since: readying one again would find
// nothing to do, so each request of a page no longer reads the file.
class ReadiedFiles {
 public:
  bool current(const std::filesystem::path& file, const std::optional<FileStamp>& now) {
    if (!now) return false;
    std::lock_guard lock(mu_);
    auto it = files_.find(file.native());
    return it != files_.end() && it->second == *now;
  }
  // Only a file that did not change across its readying is taken: one the
  // readying rewrote is readied once more, and then found as it is. Nor one
  // changed a moment ago: the clock of the file times ticks coarsely, and a
  // second write within the tick, of the same size, would leave the same stamp.
  void readied(const std::filesystem::path& file, const std::optional<FileStamp>& before) {
    const auto after = stampOf(file);
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const bool settled = after && (now.tv_sec - after->ctime.tv_sec) * 1'000'000'000LL +
                                          (now.tv_nsec - after->ctime.tv_nsec) >= kSettledNanos;
    std::lock_guard lock(mu_);
    if (!before || !after || !(*before == *after) || !settled) {
      files_.erase(file.native());
      return;
    }
    if (files_.size() >= kFiles) files_.clear();
    files_[file.native()] = *after;
  }

 private:
  static constexpr size_t kFiles = 256;
  static constexpr long long kSettledNanos = 50'000'000;
  std::mutex mu_;
  std::unordered_map<std::string, FileStamp> files_;
};

struct EntryState {
  UpstreamEntryDeps deps;
  ReadiedFiles readied;
};

}  // namespace

AppEntry upstreamAppEntry(UpstreamEntryDeps deps) {
  auto d = std::make_shared<EntryState>();
  d->deps = std::move(deps);
  auto serve = [d](HttpExchange& ex, const AppEntryRequest& request) {
    const UpstreamEntryDeps& given = d->deps;
    if (given.prepare) {
      const auto before = stampOf(request.file);
      if (!d->readied.current(request.file, before)) {
        if (auto prepared = given.prepare(request.file); !prepared)
          return answerText(ex.res, 500, given.texts.prepareFailed + prepared.error().text());
        d->readied.readied(request.file, before);
      }
    }
    if (!given.baseURL) return answerText(ex.res, 502, given.texts.unavailable);
    auto base = given.baseURL(request.appID);
    if (!base) return answerText(ex.res, 502, given.texts.startFailed + base.error().text());
    proxyToUpstream(ex, *base, request.rest, given.texts.relay);
  };
  std::string file = d->deps.file;
  auto plainFile = d->deps.plainFile;
  return {std::move(file), std::move(serve), std::move(plainFile)};
}

}  // namespace quorvel
