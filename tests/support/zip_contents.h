#pragma once
// Every entry of a ZIP archive as read back, for checking what a writer made.
#include <gtest/gtest.h>
#include <zip.h>

#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "base/zip_writer.h"

namespace quorvel::testing_zip {

struct Stored {
  std::string name;
  std::string bytes;
  zip_uint16_t method = 0;
  zip_uint32_t mode = 0;
  time_t mtime = 0;
};

// Every entry in archive order; libzip checks each entry's CRC as it reads.
inline std::vector<Stored> readAll(const std::filesystem::path& path) {
  std::vector<Stored> out;
  int code = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &code);
  if (!z) {
    ADD_FAILURE() << "open " << path << ": " << zipOpenErrorText(code);
    return out;
  }
  for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) {
    const auto k = static_cast<zip_uint64_t>(i);
    zip_stat_t st;
    zip_stat_index(z, k, 0, &st);
    Stored e{st.name, std::string(static_cast<size_t>(st.size), '\0'), st.comp_method, 0, st.mtime};
    zip_file_t* f = zip_fopen_index(z, k, 0);
    EXPECT_TRUE(f) << st.name;
    if (st.size) {
      EXPECT_EQ(zip_fread(f, e.bytes.data(), st.size), static_cast<zip_int64_t>(st.size)) << st.name;
    }
    char extra;
    EXPECT_EQ(zip_fread(f, &extra, 1), 0) << st.name;  // the end, and the CRC checked
    zip_fclose(f);
    zip_uint8_t os = 0;
    zip_uint32_t attrs = 0;
    zip_file_get_external_attributes(z, k, 0, &os, &attrs);
    e.mode = attrs >> 16;
    out.push_back(std::move(e));
  }
  zip_discard(z);
  return out;
}

}  // namespace quorvel::testing_zip
