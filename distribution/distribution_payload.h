#pragma once
// A distribution executable is the program's own executable, a ZIP payload,
// the payload's length (int64, little-endian) and a marker. The payload is
// read where it lies in the file, through a window on it: the executable is
// never loaded whole.
#include <zip.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/zip_reader.h"
#include "core/launch/distribution_runtime.h"

namespace quorvel {

inline constexpr std::string_view kDistributionMarker = "QUORVEL_DISTRIBUTION_V1";
inline constexpr std::uint64_t kDistributionTrailerSize = 8 + kDistributionMarker.size();

// Where the payload lies in the file: from offset, size bytes.
struct PayloadWindow {
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
};

// From the file's size and its last bytes (at least the trailer's 31 when the
// file has them): none without the marker, kInvalidBundleText for a length
// that does not fit (of kind Invalid, which an unreadable file never is).
Result<std::optional<PayloadWindow>> payloadWindowFromTrailer(std::uint64_t fileSize, std::string_view tail);

struct DistributionOverlay {
  std::uint64_t offset = 0;
  std::string_view payload;  // a view into the bytes given
  bool found = false;
};
// The payload of a whole file held in memory.
Result<DistributionOverlay> distributionOverlay(std::string_view bytes);

// Reads only the file's trailer. An unreadable file is an error.
Result<std::optional<PayloadWindow>> findExecutablePayload(const std::filesystem::path& file);
// The file without its payload and trailer (the whole file when it has none),
// as the builder copies it; the payload itself is never read.
Result<std::string> readExecutableBase(const std::filesystem::path& file);

// The 31 bytes that follow a payload of that size.
std::string distributionTrailer(std::uint64_t payloadSize);

// The payload opened as a ZIP archive, over a window of a file or over memory
// that outlives it.
class PayloadArchive {
 public:
  static Result<PayloadArchive> openFile(const std::filesystem::path& file, PayloadWindow window);
  static Result<PayloadArchive> openMemory(std::string_view bytes);
  explicit PayloadArchive(ZipReader reader) : reader_(std::move(reader)) {}
  zip_t* zip() const { return reader_.get(); }

 private:
  ZipReader reader_;
};

// The first entry named exactly "manifest.json", as the core parses it.
Result<DistributionManifest> readDistributionManifest(const PayloadArchive& archive);
// manifest.json as the builder writes it: the keys in their fixed order, two
// blanks of indent, no final line break; local_server_port left out when 0,
// skills null when empty.
std::string distributionManifestJson(const DistributionManifest& manifest);

// Reads one entry whole, refusing one past `limit` bytes (declared or read).
Result<std::string> readPayloadEntry(const PayloadArchive& archive, std::uint64_t index, std::uint64_t limit);

}  // namespace quorvel
