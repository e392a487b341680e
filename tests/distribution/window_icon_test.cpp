/*
 * Feeds hand-built icon files to windowIconImage and compares the bytes it returns. icoOf lays out
 * the header, directory and image data, with le writing the numbers. The images are only a
 * signature or filler, so the cases test selection and not decoding.
 */
#include "distribution/window_icon.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvel {
namespace {

struct IcoImage {
  int side;  // 256 is written as 0
  std::string bytes;
};

// Lowest byte first: le(256, 2) gives the bytes 00 01.
std::string le(std::uint32_t v, int width) {
  std::string out;
  for (int i = 0; i < width; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
  return out;
}

std::string icoOf(const std::vector<IcoImage>& images) {
  std::string head = le(0, 2) + le(1, 2) + le(static_cast<std::uint32_t>(images.size()), 2);
  std::string data;
  // Image data starts after the 6-byte header and 16 bytes per directory entry. With three images
  // that is 54, so a 15-byte first image puts the second at 69.
  size_t offset = 6 + 16 * images.size();
  for (const auto& img : images) {
    const char side = static_cast<char>(img.side >= 256 ? 0 : img.side);
    head += std::string{side, side, 0, 0} + le(1, 2) + le(32, 2) + le(static_cast<std::uint32_t>(img.bytes.size()), 4) +
            le(static_cast<std::uint32_t>(offset + data.size()), 4);
    data += img.bytes;
  }
  return head + data;
}

const std::string kPng16 = std::string("\x89PNG\r\n\x1a\n", 8) + "sixteen";
const std::string kPng256 = std::string("\x89PNG\r\n\x1a\n", 8) + "two-five-six";
const std::string kBitmap = std::string(40, 'B');

TEST(WindowIconImage, LargestPngOrTheFileUnchanged) {
  const std::string bitmaps = icoOf({{32, kBitmap}});
  std::string damaged = icoOf({{48, kPng16}});
  // The directory still declares 15 bytes but only 12 remain, so the image runs past the end and
  // the whole file is expected back.
  damaged.resize(damaged.size() - 3);
  const struct {
    const char* what;
    std::string ico;
    std::string want;
  } cases[] = {
      {"one PNG", icoOf({{48, kPng16}}), kPng16},
      {"largest of several", icoOf({{16, kPng16}, {256, kPng256}, {32, kBitmap}}), kPng256},
      {"bitmaps only", bitmaps, bitmaps},
      {"image past the end", damaged, damaged},
      {"no ICO at all", "GIF89a", "GIF89a"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(windowIconImage(c.ico), c.want) << c.what;
}

}  // namespace
}  // namespace quorvel
