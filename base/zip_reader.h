#pragma once
// ZIP archives that come from outside, read with suspicion: entries listed
// under the caller's name rules and limits, each entry's bytes streamed to a
// sink, a file or a string, never past the size the archive declares for it
// nor past the caller's budget. Which entries matter and what a refusal says
// to the user stay the caller's.
#include <zip.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace quorvel {

// An archive opened read-only, closed with the object.
class ZipReader {
 public:
  static Result<ZipReader> open(const std::filesystem::path& path);
  // A file the user chose: a refusal tells what is wrong with it in the user's
  // words, libzip's own text after them (the path and that text stay as the cause).
  static Result<ZipReader> openChosen(const std::filesystem::path& path);
  // `size` bytes of the file from `offset` (an archive inside a larger file).
  static Result<ZipReader> openWindow(const std::filesystem::path& file, std::uint64_t offset, std::uint64_t size);
  // Bytes that outlive the reader.
  static Result<ZipReader> openMemory(std::string_view bytes);

  explicit ZipReader(zip_t* archive) : zip_(archive) {}
  ZipReader(ZipReader&& other) noexcept : zip_(std::exchange(other.zip_, nullptr)) {}
  ZipReader& operator=(ZipReader&& other) noexcept {
    std::swap(zip_, other.zip_);
    return *this;
  }
  ZipReader(const ZipReader&) = delete;
  ZipReader& operator=(const ZipReader&) = delete;
  ~ZipReader();

  zip_t* get() const { return zip_; }

 private:
  zip_t* zip_ = nullptr;
};

struct ZipEntry {
  std::uint64_t index = 0;
  std::string name;  // as the archive stores it
  std::string path;  // what follows the prefix, cleaned by the path rules when given
  bool folder = false;
  std::uint32_t mode = 0;  // the Unix st_mode the entry keeps, 0 when none
  std::optional<std::uint64_t> size;    // as declared
  std::optional<std::uint64_t> packed;  // compressed size, as declared
  std::optional<std::uint32_t> crc;
};

// How a name below the prefix becomes a relative path. A path is always
// refused when it is empty, starts at the root ("/" or "\") or holds a NUL.
struct ZipPathRules {
  bool backslashSeparates = true;  // "\" read as "/"
  // false: a ".." anywhere refuses the path (even "a..b"); true: a ".."
  // element takes back the one before it, and one above the top refuses it.
  bool resolveDotDot = false;
  // true: an empty or "." element refuses the path; false: they are dropped.
  bool strictElements = false;
};
// The cleaned path ("/" separated, no empty or "." element, no trailing "/"), or none.
std::optional<std::string> zipEntryPath(std::string_view name, const ZipPathRules& rules);

// Bounds on what an archive declares, checked while its entries are listed,
// before anything is unpacked. Refusals are of kind Invalid.
struct ZipLimits {
  std::uint64_t maxEntries = std::numeric_limits<std::uint64_t>::max();  // all entries, kept or not
  std::uint64_t maxDeclaredTotal = std::numeric_limits<std::uint64_t>::max();  // kept files together
  // Declared over compressed size, for any file of ratioFloor bytes or more
  // and for the kept files together once they reach ratioFloor, so that many
  // entries just under the floor do not pass either. 0: no ratio check.
  std::uint64_t maxRatio = 0;
  std::uint64_t ratioFloor = 0;
};

struct ZipEntryRules {
  std::string_view prefix;  // only names that start with it and go on past it
  bool guessNames = false;  // names without the UTF-8 flag read as CP437, as older tools wrote them
  std::optional<ZipPathRules> paths;  // names the rules refuse are passed over
  bool skipCaseTwins = false;  // a path equal to an earlier one but for letter case is passed over
  ZipLimits limits;
};

// The archive's entries in its order, under the rules. Passed over always:
// names that are not valid UTF-8 and entries that are links, devices or pipes.
Result<std::vector<ZipEntry>> listZipEntries(zip_t* archive, const ZipEntryRules& rules = {});
// The entry at that index as it is (no rule applied).
Result<ZipEntry> zipEntryAt(zip_t* archive, std::uint64_t index);
// The first entry with exactly that name, none when there is none.
Result<std::optional<ZipEntry>> findZipEntry(zip_t* archive, std::string_view name);

// Counts what an unpack writes; the caller's policy bounds it and words the refusal.
class ZipBudget {
 public:
  virtual ~ZipBudget() = default;
  virtual Status take(std::uint64_t bytes) = 0;
};

// A budget of so many bytes in all.
class ZipByteBudget final : public ZipBudget {
 public:
  ZipByteBudget(std::uint64_t limit, std::string refusal) : limit_(limit), refusal_(std::move(refusal)) {}
  Status take(std::uint64_t bytes) override;

 private:
  std::uint64_t limit_;
  std::string refusal_;
  std::uint64_t used_ = 0;
};

using ZipSink = std::function<Status(std::string_view chunk)>;

// The entry's bytes to the sink in chunks. Bytes past its declared size are
// refused ("<path> maior que o declarado", kind Invalid), as are those the
// budget (when given) refuses; the first failure ends it.
Status streamZipEntry(zip_t* archive, const ZipEntry& entry, ZipBudget* budget, const ZipSink& sink);
// Into a new file (a link at the target is not followed) with these permissions.
Status writeZipEntryFile(zip_t* archive, const ZipEntry& entry, const std::filesystem::path& target,
                         unsigned permissions, ZipBudget* budget);
// The whole entry, refused with `tooLarge` past `limit` bytes, declared or read.
Result<std::string> readZipEntryText(zip_t* archive, const ZipEntry& entry, std::uint64_t limit,
                                     const std::string& tooLarge);

}  // namespace quorvel
