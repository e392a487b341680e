/*
 * Opens ZIP archives read-only, lists their entries under caller-given rules and unpacks them with
 * limits. Listing reads only what the archive declares: names are filtered and normalised, then
 * the declared sizes are summed against the limits. Unpacking goes through one streaming loop that
 * counts the bytes really produced, and both the file writer and the text reader are sinks of that
 * loop. Entries are addressed by index, so an entry must be used with the archive it was listed
 * from.
 */
#include "base/zip_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <set>

#include "base/ascii.h"
#include "base/descriptor.h"
#include "base/zip_failure.h"
#include "base/zip_names.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;

std::string chosenZipText(int code) {
  switch (code) {
    case ZIP_ER_NOZIP:
    case ZIP_ER_INCONS:
      return "o arquivo selecionado não é um ZIP válido";
    case ZIP_ER_NOENT:
      return "o arquivo selecionado não foi encontrado";
    case ZIP_ER_OPEN:
    case ZIP_ER_READ:
    case ZIP_ER_SEEK:
      return "não foi possível ler o arquivo selecionado";
    default:
      return "não foi possível abrir o arquivo selecionado como ZIP";
  }
}

// Only a missing file and a file that is no sound ZIP get a kind of their own, so callers can tell
// them from other failures.
ErrorKind chosenZipKind(int code) {
  if (code == ZIP_ER_NOENT) return ErrorKind::NotFound;
  if (code == ZIP_ER_NOZIP || code == ZIP_ER_INCONS) return ErrorKind::Invalid;
  return ErrorKind::Other;
}

// Takes over both arguments: the caller initialises the error, and every path here finishes it,
// after its text has been read.
Result<ZipReader> openSource(zip_source_t* source, zip_error_t* error) {
  if (!source) {
    Error e(zipFailureText(error));
    zip_error_fini(error);
    return fail(e);
  }
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, error);
  if (!archive) {
    Error e(zipFailureText(error));
    // A failed open leaves the source with the caller, so it is freed here; after a successful
    // open the archive owns it.
    zip_source_free(source);
    zip_error_fini(error);
    return fail(e);
  }
  zip_error_fini(error);
  return ZipReader(archive);
}

// Gives 0 when the attributes can't be read or were not written by a Unix system, which the
// callers treat as "mode unknown".
std::uint32_t unixMode(zip_t* z, std::uint64_t index) {
  zip_uint8_t os = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(z, index, 0, &os, &attributes) != 0 || os != ZIP_OPSYS_UNIX) return 0;
  // The Unix mode sits in the upper half: 0x81A40000 gives 0x81A4, octal 100644, a regular file
  // with rw-r--r--.
  return attributes >> 16;
}

// Links could point anywhere; devices and pipes would block the reader of the file.
bool specialType(std::uint32_t mode) {
  const auto type = static_cast<mode_t>(mode) & S_IFMT;
  // A type of 0 means the archive told no file type, and such an entry passes as an ordinary one.
  return type != 0 && type != S_IFREG && type != S_IFDIR;
}

// Fields whose valid bit is unset keep their defaults, so an undeclared size stays distinguishable
// from a size of 0. The path starts as the raw name; only listZipEntries normalises it.
Result<ZipEntry> entryAt(zip_t* z, std::uint64_t index, zip_flags_t nameFlags) {
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(z, index, nameFlags, &st) != 0) return fail(zipFailureText(z));
  ZipEntry e;
  e.index = index;
  if (st.valid & ZIP_STAT_NAME) e.name = st.name;
  if (st.valid & ZIP_STAT_SIZE) e.size = st.size;
  if (st.valid & ZIP_STAT_COMP_SIZE) e.packed = st.comp_size;
  if (st.valid & ZIP_STAT_CRC) e.crc = st.crc;
  e.mode = unixMode(z, index);
  // Either sign is enough, since an archive without Unix modes marks a folder only by the trailing
  // slash.
  e.folder = e.name.ends_with('/') || S_ISDIR(static_cast<mode_t>(e.mode));
  e.path = e.name;
  return e;
}

std::string shownName(const ZipEntry& e) { return e.path.empty() ? e.name : e.path; }

Error invalid(std::string text) { return Error(std::move(text), ErrorKind::Invalid); }

// Declared sizes against the limits, entry by entry, in the archive's order.
class DeclaredSizes {
 public:
  explicit DeclaredSizes(const ZipLimits& limits) : limits_(limits) {}

  // The ratio is tested for the entry and for the running total, so many entries that each stay
  // below the floor are still caught together. An undeclared size counts as 0.
  Status add(const ZipEntry& e) {
    const std::uint64_t size = e.size.value_or(0);
    const std::uint64_t packed = e.packed.value_or(0);
    total_ += size;
    packedTotal_ += packed;
    if (limits_.maxRatio != 0 && (tooDense(size, packed) || tooDense(total_, packedTotal_)))
      return fail(invalid("taxa de compressão suspeita em " + e.name));
    // The second test catches a sum that wrapped around: after an overflow the total is smaller
    // than the size just added.
    if (total_ > limits_.maxDeclaredTotal || total_ < size)
      return fail(invalid("conteúdo descompactado acima de " + std::to_string(limits_.maxDeclaredTotal) + " bytes"));
    return ok();
  }

 private:
  bool tooDense(std::uint64_t size, std::uint64_t packed) const {
    // Whole-number division: with a maximum of 100, 1009 bytes from 10 pass (100) and 1010 from 10
    // do not (101). Sizes below the floor are exempt, and a packed size of 0 is refused before it
    // could divide.
    return size >= limits_.ratioFloor && size > 0 && (packed == 0 || size / packed > limits_.maxRatio);
  }
  ZipLimits limits_;
  std::uint64_t total_ = 0;
  std::uint64_t packedTotal_ = 0;
};

}  // namespace

Result<ZipReader> ZipReader::open(const fs::path& path) {
  int code = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_RDONLY, &code);
  if (!z) return fail("não foi possível abrir o ZIP " + path.string() + ": " + zipOpenFailureText(code));
  return ZipReader(z);
}

Result<ZipReader> ZipReader::openChosen(const fs::path& path) {
  int code = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_RDONLY, &code);
  if (z) return ZipReader(z);
  // Read first, because the text can depend on the current errno, which later calls may change.
  const std::string reason = zipOpenErrorText(code);
  // The path and the kind go into the cause; the outer message speaks only of the chosen file.
  const Error cause("não foi possível abrir o ZIP " + path.string() + ": " + reason, chosenZipKind(code));
  return fail(Error::withCause(chosenZipText(code) + ": " + reason, cause));
}

// Reads an archive that occupies just a stretch of a larger file, with positions inside it counted
// from the offset.
Result<ZipReader> ZipReader::openWindow(const fs::path& file, std::uint64_t offset, std::uint64_t size) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_file_create(file.c_str(), offset, static_cast<zip_int64_t>(size), &error);
  return openSource(source, &error);
}

Result<ZipReader> ZipReader::openMemory(std::string_view bytes) {
  zip_error_t error;
  zip_error_init(&error);
  // The 0 tells libzip not to free the buffer. The bytes are not copied, so they must outlive the
  // reader.
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  return openSource(source, &error);
}

ZipReader::~ZipReader() {
  // Discarding closes the archive without writing anything back.
  if (zip_) zip_discard(zip_);
}

// Rebuilds the name as a relative path joined by "/", or gives nothing when the rules refuse it.
// With ".." resolved and strict elements off, "a/./b/../c/" becomes "a/c".
std::optional<std::string> zipEntryPath(std::string_view name, const ZipPathRules& rules) {
  if (name.empty() || name.front() == '/' || name.front() == '\\') return std::nullopt;
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  // Matches anywhere in the name, so "a..b" is refused as well.
  if (!rules.resolveDotDot && name.find("..") != std::string_view::npos) return std::nullopt;
  const std::string_view separators = rules.backslashSeparates ? "/\\" : "/";
  std::vector<std::string_view> elements;
  // The bound includes name.size(), so the empty element after a trailing separator is visited
  // too.
  for (std::size_t start = 0; start <= name.size();) {
    std::size_t end = name.find_first_of(separators, start);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view element = name.substr(start, end - start);
    start = end + 1;
    // A folder's name ends in a separator: that last empty element is no fault.
    if (element.empty() && end == name.size() && !elements.empty()) break;
    if (element.empty() || element == ".") {
      if (rules.strictElements) return std::nullopt;
      continue;
    }
    if (element == "..") {
      // Nothing is left to climb out of, so the path would leave its root.
      if (elements.empty()) return std::nullopt;
      elements.pop_back();
      continue;
    }
    elements.push_back(element);
  }
  // Names such as "./" or "a/.." come down to the root itself, which is no entry.
  if (elements.empty()) return std::nullopt;
  std::string out;
  for (auto element : elements) {
    if (!out.empty()) out += '/';
    out += element;
  }
  return out;
}

// Unsuitable entries are left out silently, while an exceeded limit fails the whole listing. The
// order of the steps matters: the prefix goes before the path is normalised, and twins are
// compared by the final path.
Result<std::vector<ZipEntry>> listZipEntries(zip_t* z, const ZipEntryRules& rules) {
  const zip_int64_t count = zip_get_num_entries(z, 0);
  if (count < 0) return fail(zipFailureText(z));
  // Counts every entry of the archive, including those the filters below would drop.
  if (static_cast<std::uint64_t>(count) > rules.limits.maxEntries)
    return fail(invalid("mais de " + std::to_string(rules.limits.maxEntries) + " entradas"));
  const zip_flags_t nameFlags = rules.guessNames ? ZIP_FL_ENC_GUESS : ZIP_FL_ENC_RAW;
  DeclaredSizes sizes(rules.limits);
  std::set<std::string> seen;
  std::vector<ZipEntry> out;
  for (zip_int64_t i = 0; i < count; ++i) {
    auto e = entryAt(z, static_cast<std::uint64_t>(i), nameFlags);
    if (!e) continue;
    // A name that is not UTF-8 could not be put back into a later archive.
    if (e->name.empty() || !isValidUTF8(e->name) || specialType(e->mode)) continue;
    // An entry named exactly like the prefix is the prefix folder itself and would have an empty
    // path.
    if (!e->name.starts_with(rules.prefix) || e->name.size() == rules.prefix.size()) continue;
    e->path = e->name.substr(rules.prefix.size());
    if (rules.paths) {
      auto path = zipEntryPath(e->path, *rules.paths);
      if (!path) continue;
      e->path = std::move(*path);
    }
    // The first of several twins wins; "Readme" after "README" is dropped. Only ASCII letters are
    // folded.
    if (rules.skipCaseTwins && !seen.insert(lowerASCII(e->path)).second) continue;
    // Only entries that passed the filters weigh on the limits, and folders do not.
    if (!e->folder)
      if (auto s = sizes.add(*e); !s) return fail(s.error());
    out.push_back(std::move(*e));
  }
  return out;
}

Result<ZipEntry> zipEntryAt(zip_t* z, std::uint64_t index) { return entryAt(z, index, ZIP_FL_ENC_RAW); }

// Compares raw name bytes and returns the first match. An absent name is an empty optional, not a
// failure.
Result<std::optional<ZipEntry>> findZipEntry(zip_t* z, std::string_view name) {
  const zip_int64_t count = zip_get_num_entries(z, 0);
  if (count < 0) return fail(zipFailureText(z));
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* stored = zip_get_name(z, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    if (!stored || std::string_view(stored) != name) continue;
    auto e = zipEntryAt(z, static_cast<std::uint64_t>(i));
    if (!e) return fail(e.error());
    return std::optional<ZipEntry>(std::move(*e));
  }
  return std::optional<ZipEntry>();
}

Status ZipByteBudget::take(std::uint64_t bytes) {
  // Subtracting from the limit avoids an overflow in used_ + bytes. With a limit of 100 and 70
  // used, 30 fits and 31 is refused, leaving the count unchanged.
  if (bytes > limit_ || used_ > limit_ - bytes) return fail(invalid(refusal_));
  used_ += bytes;
  return ok();
}

// Each chunk passes the declared size, then the budget, and only then reaches the sink, so a
// refused chunk is never delivered. Chunks before it already were. The view is valid only during
// the sink call, since the buffer is reused.
Status streamZipEntry(zip_t* z, const ZipEntry& entry, ZipBudget* budget, const ZipSink& sink) {
  std::unique_ptr<zip_file_t, decltype(&zip_fclose)> in(zip_fopen_index(z, entry.index, 0), zip_fclose);
  if (!in) return fail(shownName(entry) + ": " + zipFailureText(z));
  std::uint64_t done = 0;
  char buffer[1 << 16];
  for (;;) {
    const zip_int64_t n = zip_fread(in.get(), buffer, sizeof buffer);
    if (n < 0) return fail(shownName(entry) + ": " + zipFailureText(in.get()));
    if (n == 0) return ok();
    const auto count = static_cast<std::uint64_t>(n);
    done += count;
    if (entry.size && done > *entry.size) return fail(invalid(shownName(entry) + " maior que o declarado"));
    if (budget)
      if (auto s = budget->take(count); !s) return s;
    if (auto s = sink(std::string_view(buffer, static_cast<std::size_t>(n))); !s) return s;
  }
}

Status writeZipEntryFile(zip_t* z, const ZipEntry& entry, const fs::path& target, unsigned permissions,
                         ZipBudget* budget) {
  // O_NOFOLLOW makes the open fail when the target's last component is a symbolic link; an
  // existing regular file is emptied.
  UniqueFd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, permissions));
  if (!out) return fail(systemError(errno).wrap("open " + target.string()));
  // The process's umask does not decide what an archive's file may do.
  ::fchmod(out.get(), permissions);
  Status status = streamZipEntry(z, entry, budget, [&](std::string_view chunk) -> Status {
    if (int code = writeAll(out.get(), chunk); code != 0) return fail(systemError(code).wrap("write " + target.string()));
    return ok();
  });
  // Closed by hand because a late write error can surface here. release() keeps the destructor
  // from closing it twice, and an earlier failure is kept over this one.
  if (::close(out.release()) != 0 && status) status = fail(systemError(errno).wrap("close " + target.string()));
  return status;
}

Result<std::string> readZipEntryText(zip_t* z, const ZipEntry& entry, std::uint64_t limit,
                                     const std::string& tooLarge) {
  // The declared size is the archive's word only; the count below is what holds.
  if (entry.size && *entry.size > limit) return fail(invalid(tooLarge));
  std::string out;
  // Reserves at most 64 MiB (1 << 26) up front, so a huge declared size can't claim that memory
  // before any data arrives.
  if (entry.size) out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*entry.size, 1 << 26)));
  auto read = streamZipEntry(z, entry, nullptr, [&](std::string_view chunk) -> Status {
    // Checked before appending: with a limit of 10 and 8 bytes held, a chunk of 3 fails and the
    // text never exceeds the limit.
    if (out.size() + chunk.size() > limit) return fail(invalid(tooLarge));
    out.append(chunk);
    return ok();
  });
  if (!read) return fail(read.error());
  return out;
}

}  // namespace quorvel
