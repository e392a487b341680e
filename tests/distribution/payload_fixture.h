/*
 * Builds its archives in memory for tests: a list of entries becomes zip bytes, which
 * distributionBytes can then join to a base and a trailer. manifestOf supplies JSON text that can
 * serve as an entry's data. Failures in building the zip throw std::runtime_error.
 */
#pragma once
// Payload archives and distribution executables made the way the builder
// makes them, plus the crafted ones a hostile copy could carry.
#include <sys/stat.h>
#include <zip.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/file_io.h"
#include "distribution/distribution_payload.h"

namespace quorvel::testing_payload {

enum class EntryKind { File, Folder, Link };

struct Entry {
  std::string name;
  std::string data = {};
  EntryKind kind = EntryKind::File;
};

// The archive's bytes, written through a scratch file in `scratch`.
inline std::string zipBytes(const std::filesystem::path& scratch, const std::vector<Entry>& entries) {
  const auto path = scratch / "payload-under-construction.zip";
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_TRUNCATE | ZIP_CREATE, &err);
  if (!z) throw std::runtime_error("zip_open");
  for (const auto& e : entries) {
    zip_int64_t index = -1;
    if (e.kind == EntryKind::Folder) {
      index = zip_dir_add(z, e.name.c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      // The final 0 leaves the buffer with the caller, and libzip reads it only in zip_close, so
      // `entries` must stay unchanged until then.
      zip_source_t* src = zip_source_buffer(z, e.data.data(), e.data.size(), 0);
      // A repeated file name replaces the earlier entry, while a repeated folder name fails the
      // index check below.
      index = zip_file_add(z, e.name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    }
    if (index < 0) throw std::runtime_error(std::string("zip add: ") + zip_strerror(z));
    const zip_uint32_t mode = e.kind == EntryKind::Link ? (S_IFLNK | 0777) : e.kind == EntryKind::Folder ? (S_IFDIR | 0755) : (S_IFREG | 0644);
    // Unix modes sit in the upper 16 bits: a plain file's 0100644 is 0x81A4 and is stored as
    // 0x81A40000. Only this mode tells a link from a file.
    zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX, mode << 16);
  }
  if (zip_close(z) != 0) throw std::runtime_error("zip_close");
  auto bytes = readFile(path);
  // Removed before the read result is checked, so a failed read leaves no scratch file either.
  std::filesystem::remove(path);
  if (!bytes) throw std::runtime_error("read zip");
  return *bytes;
}

// base ‖ payload ‖ length ‖ marker.
inline std::string distributionBytes(std::string_view base, std::string_view payload) {
  return std::string(base) + std::string(payload) + distributionTrailer(payload.size());
}

inline std::string manifestOf(std::string appID, std::string name = "", std::string distributionID = "") {
  DistributionManifest m;
  m.app_id = std::move(appID);
  m.name = std::move(name);
  m.distribution_id = std::move(distributionID);
  return distributionManifestJson(m);
}

}  // namespace quorvel::testing_payload
