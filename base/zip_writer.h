#pragma once
// A ZIP archive written with its entries deflated on several cores at once:
// worker threads owned by the writer deflate the entries ahead, each into a
// bounded queue, and libzip takes the raw Deflate data in the entries' order
// when the archive is closed. Files are read in pieces when their turn comes,
// so memory stays bounded whatever the files' sizes.
#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/zip_names.h"

namespace quorvel {

struct ZipEntryAttributes {
  std::optional<std::time_t> mtime;        // none: the moment of the add
  bool zeroTime = false;                   // zero DOS date and time fields
  std::optional<std::uint32_t> unixMode;   // the whole st_mode, kept in the external attributes
};

class ParallelZipWriter {
 public:
  struct Options {
    int level = 6;
    unsigned threads = 0;  // 0: the cores this process may run on, at most 8
    std::size_t queuedBytes = std::size_t{16} << 20;  // deflated data waiting for its turn
  };

  // Creates the archive (replacing one of that name when it is closed: libzip
  // writes beside it and renames).
  static Result<std::unique_ptr<ParallelZipWriter>> create(const std::filesystem::path& path);
  static Result<std::unique_ptr<ParallelZipWriter>> create(const std::filesystem::path& path, Options options);
  ~ParallelZipWriter();
  ParallelZipWriter(const ParallelZipWriter&) = delete;
  ParallelZipWriter& operator=(const ParallelZipWriter&) = delete;

  // The file is opened and read when a worker takes it; its stat gives the
  // declared size and, unless the attributes say otherwise, time and mode.
  Status addFile(std::string_view name, const std::filesystem::path& from, const ZipEntryAttributes& attributes = {});
  Status addBytes(std::string_view name, std::string bytes, const ZipEntryAttributes& attributes = {});
  // A stored entry with no data; "/" is added to the name when missing.
  Status addFolder(std::string_view name, const ZipEntryAttributes& attributes = {});

  // Writes every entry and the central directory. On failure nothing is left
  // at the path (an archive that was there before stays as it was).
  Status close();
  // Drops everything; the archive is not written.
  void discard();

  struct State;

 private:
  explicit ParallelZipWriter(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace quorvel
