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
inline void writeArchive(const std::filesystem::path& path,
                         const std::vector<std::pair<std::string, std::string>>& entries) {
  ASSERT_TRUE(makeDirs(path.parent_path()));
  int code = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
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

}  // namespace quorvel
