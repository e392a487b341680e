#pragma once
// Every entry of a ZIP archive as read back, for checking what a writer made.
#include <gtest/gtest.h>
#include <zip.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/zip_failure.h"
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

// The DOS time and date fields (4 bytes) of each entry, in its local header
// and in its central record, in archive order; read from the raw bytes of an
// archive without Zip64 records or a comment.
struct DosFields {
  std::string name;
  std::string local;
  std::string central;
};
inline std::vector<DosFields> dosFields(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto le = [&](std::size_t at, int bytes) {
    std::size_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(raw.at(at + static_cast<std::size_t>(i)));
    return v;
  };
  std::vector<DosFields> out;
  if (raw.size() < 22) return out;
  const std::size_t end = raw.size() - 22;
  std::size_t pos = le(end + 16, 4);
  for (std::size_t i = 0, n = le(end + 10, 2); i < n; ++i) {
    const std::size_t nameLength = le(pos + 28, 2);
    const std::size_t local = le(pos + 42, 4);
    out.push_back({raw.substr(pos + 46, nameLength), raw.substr(local + 10, 4), raw.substr(pos + 12, 4)});
    pos += 46 + nameLength + le(pos + 30, 2) + le(pos + 32, 2);
  }
  return out;
}

}  // namespace quorvel::testing_zip
