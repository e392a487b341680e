#pragma once
// Small archives written by the tests, their names exactly as given.
#include <gtest/gtest.h>
#include <zip.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "base/paths.h"
#include "workspace/backup_archive.h"

namespace quorvel {

// Entries ending in "/" become folder entries; the others Deflate files.
inline zip_t* createTestArchive(const std::filesystem::path& path) {
  EXPECT_TRUE(makeDirs(path.parent_path()));
  int code = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  EXPECT_TRUE(z);
  return z;
}

inline void writeArchive(const std::filesystem::path& path,
                         const std::vector<std::pair<std::string, std::string>>& entries) {
  zip_t* z = createTestArchive(path);
  ASSERT_TRUE(z);
  for (const auto& [name, bytes] : entries) {
    if (name.ends_with('/')) {
      ASSERT_GE(zip_dir_add(z, name.c_str(), ZIP_FL_ENC_RAW), 0);
      continue;
    }
    ASSERT_TRUE(addBytesToZip(z, name, bytes));
  }
  ASSERT_EQ(zip_close(z), 0);
}

// Names stored byte for byte, whatever they hold, as another tool may write them.
inline void writeRawNamedArchive(const std::filesystem::path& path,
                                 const std::vector<std::pair<std::string, std::string>>& entries) {
  zip_t* z = createTestArchive(path);
  ASSERT_TRUE(z);
  for (const auto& [name, bytes] : entries) {
    zip_source_t* source = zip_source_buffer(z, bytes.data(), bytes.size(), 0);
    ASSERT_TRUE(source);
    ASSERT_GE(zip_file_add(z, name.c_str(), source, ZIP_FL_ENC_RAW), 0) << zip_strerror(z);
  }
  ASSERT_EQ(zip_close(z), 0);
}

struct ArchiveEntry {
  std::string name;
  std::string bytes;
  zip_uint32_t mode = 0;  // the Unix mode kept in the external attributes
  zip_uint16_t method = 0;
};

// Every entry of an archive in archive order.
inline std::vector<ArchiveEntry> readArchive(const std::filesystem::path& path) {
  std::vector<ArchiveEntry> out;
  auto reader = ZipReader::open(path);
  if (!reader) {
    ADD_FAILURE() << reader.error().text();
    return out;
  }
  zip_t* z = reader->get();
  for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) {
    const auto k = static_cast<zip_uint64_t>(i);
    zip_stat_t st;
    zip_stat_index(z, k, 0, &st);
    std::string bytes(static_cast<size_t>(st.size), '\0');
    zip_file_t* f = zip_fopen_index(z, k, 0);
    if (st.size) zip_fread(f, bytes.data(), st.size);
    zip_fclose(f);
    zip_uint8_t os = 0;
    zip_uint32_t attrs = 0;
    zip_file_get_external_attributes(z, k, 0, &os, &attrs);
    out.push_back({st.name, std::move(bytes), attrs >> 16, st.comp_method});
  }
  return out;
}

}  // namespace quorvel
