#pragma once
// The last files an event thread read, answered again without a look at
// the disk while the kernel reports no change to them: each remembered file
// and every folder from its app folder down to it are watched, and any change
// of those (a write, a rename or removal on the way, a new entry such as an
// app entry's file in the app folder) forgets them all before the next answer. The
// report is queued by the writing call itself, so a request sent after a
// write always sees it.
//
// A larger file is remembered by a read-only mapping, so that its answer goes
// out from memory with its head in one write. Nothing in this process reads
// the mapping: only the kernel copies from it while sending, so a file cut
// short meanwhile ends that answer early instead of raising SIGBUS here.
#include <sys/stat.h>

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/http_message.h"
#include "core/server/app_entry.h"
#include "platform/change_watch.h"

namespace quorvel {

class RememberedFiles {
 public:
  struct File {
    struct stat st {};
    std::string type;
    // A small file's bytes as read, a larger one's mapping.
    SharedBytes content;
    // A file too large to map stays open instead, for the engine to send from;
    // so does a mapped one of several sendfile steps, for a thread with one
    // connection (see serveRemembered).
    std::shared_ptr<const UniqueFd> open;
    // The whole file's answer (200, its headers and body), built once: it
    // depends on nothing in the request.
    std::shared_ptr<HttpKeptAnswer> answer;
    bool mapped = false;
  };

  // The files of the calling thread.
  static RememberedFiles& ofThisThread();

  // The file remembered under its path, while nothing on the way changed.
  const File* find(const std::string& path);
  // Remembers the open file under `path` (the app folder and the segments
  // below it), but only when the path still names that file once the
  // watches are in place and the app folder holds none of the entries' files: a small
  // one by its bytes, read here after the watches, a larger one mapped or,
  // past the mapping's limits, open. The file as read either way (a larger
  // one without its bytes or descriptor).
  Result<File> keep(const UniqueFd& file, const struct stat& st, std::string type, bool bytes,
                    const std::string& appFolder, const std::vector<std::string_view>& segments,
                    const std::string& path, std::span<const AppEntry> entries);

  RememberedFiles() = default;
  RememberedFiles(const RememberedFiles&) = delete;
  RememberedFiles& operator=(const RememberedFiles&) = delete;

 private:
  bool changesPending();
  void forget();

  static constexpr size_t kFiles = 256;
  static constexpr size_t kBytes = 4u << 20;
  // Mapped pages count in the process's memory once sent from; the kernel
  // may drop them like any cached page, and a change drops the mapping.
  static constexpr size_t kMapUpTo = 4u << 20;
  static constexpr size_t kMappedBytes = 16u << 20;
  // A mapped file from this size is also kept open.
  static constexpr size_t kAlsoOpenFrom = 256u << 10;
  // Descriptors kept open, beside those of the connections.
  static constexpr size_t kOpenFiles = 64;
  // Dropping the watch drops every watched path with it.
  std::unique_ptr<ChangeWatch> watch_;
  std::unordered_map<std::string, File> files_;
  size_t bytes_ = 0;
  size_t mappedBytes_ = 0;
  size_t openFiles_ = 0;
};

// The whole open file from its start, read with pread.
Result<std::string> readOpenFile(const UniqueFd& file, uint64_t offset, std::size_t size);

}  // namespace quorvel
