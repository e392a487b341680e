/*
 * Builds small icon files in memory and checks the pixels that decodeIconFile gets out of them,
 * through a bitmap or an embedded PNG. Unusable input has to end in one fixed error text.
 * squareImage is checked separately, on an image made by hand.
 */
#include "base/logo_image.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "base/icon_file.h"

namespace quorvel {
namespace {

// An icon file of one bitmap: 32 bits with alpha, 24 bits with the mask, or
// 8 bits with a two-colour palette; the left half red, the right half blue,
// the mask (where written) making the bottom row a hole.
std::string bitmapIcon(int side, int bits) {
  // The bitmap is built before the icon header because the directory entry needs its size.
  std::string bmp;
  putLE(bmp, 40, 4);
  putLE(bmp, static_cast<std::uint32_t>(side), 4);
  putLE(bmp, static_cast<std::uint32_t>(side * 2), 4);  // colours and mask
  putLE(bmp, 1, 2);
  putLE(bmp, static_cast<std::uint32_t>(bits), 2);
  // The six header fields left are zero, except that the fifth holds the number of palette
  // colours: 2 for the 8-bit kind.
  for (int i = 0; i < 6; ++i) putLE(bmp, i == 4 && bits == 8 ? 2 : 0, 4);
  if (bits == 8) bmp += std::string("\0\0\xff\0\xff\0\0\0", 8);  // BGRA: red, blue
  // Rows are padded to a multiple of four bytes: 16 pixels of 24 bits are 384 bits, (384 + 31) /
  // 32 * 4 = 48 bytes.
  const std::size_t row = (static_cast<std::size_t>(side) * bits + 31) / 32 * 4;
  for (int y = side - 1; y >= 0; --y) {  // bottom-up
    std::string line;
    for (int x = 0; x < side; ++x) {
      const bool left = x < side / 2;
      if (bits == 8) line += static_cast<char>(left ? 0 : 1);
      else line += left ? std::string("\0\0\xff", 3) : std::string("\xff\0\0", 3);
      if (bits == 32) line += '\xff';
    }
    line.resize(row, '\0');
    bmp += line;
  }
  const std::size_t maskRow = (static_cast<std::size_t>(side) + 31) / 32 * 4;
  // The mask is bottom-up too, so the row of set bits is written first. A set bit means
  // transparent.
  for (int y = side - 1; y >= 0; --y) bmp += std::string(maskRow, y == side - 1 ? '\xff' : '\0');
  std::string ico;
  putLE(ico, 0, 2);
  putLE(ico, 1, 2);
  putLE(ico, 1, 2);
  // Width and height take one byte each, so side has to stay below 256.
  ico += static_cast<char>(side);
  ico += static_cast<char>(side);
  ico += std::string("\0\0", 2);
  putLE(ico, 1, 2);
  putLE(ico, static_cast<std::uint32_t>(bits), 2);
  putLE(ico, static_cast<std::uint32_t>(bmp.size()), 4);
  // The bitmap starts at byte 22, after 6 bytes of file header and 16 of the single directory
  // entry.
  putLE(ico, 22, 4);
  return ico + bmp;
}

std::array<int, 4> pixelAt(const RgbaImage& image, int x, int y) {
  // Rows run from the top, four bytes a pixel: (0, 15) in an image 16 wide starts at (15 * 16 + 0)
  // * 4 = 960.
  const auto* p = &image.pixels[(static_cast<std::size_t>(y) * image.width + x) * 4];
  return {p[0], p[1], p[2], p[3]};
}

TEST(DecodeIconFile, ReadsTheBitmapKinds) {
  struct Case {
    int bits;
    bool bottomRowIsAHole;  // where the colours carry no alpha, the mask decides
  };
  for (const Case c : {Case{32, false}, Case{24, true}, Case{8, true}}) {
    const std::string ico = bitmapIcon(16, c.bits);
    EXPECT_TRUE(looksLikeIconFile(ico));
    auto image = decodeIconFile(ico);
    ASSERT_TRUE(image) << c.bits << ": " << image.error().text();
    EXPECT_EQ(image->width, 16);
    EXPECT_EQ(image->height, 16);
    EXPECT_EQ(pixelAt(*image, 0, 0), (std::array<int, 4>{255, 0, 0, 255})) << c.bits;
    EXPECT_EQ(pixelAt(*image, 15, 0), (std::array<int, 4>{0, 0, 255, 255})) << c.bits;
    // The 32-bit icon carries the same mask, yet its bottom row stays opaque: its own alpha wins.
    EXPECT_EQ(pixelAt(*image, 0, 15)[3], c.bottomRowIsAHole ? 0 : 255) << c.bits;
  }
}

TEST(DecodeIconFile, TakesThePNGOfAnIconAndRefusesWhatIsNone) {
  RgbaImage green{2, 3, {}};
  for (int i = 0; i < 6; ++i) green.pixels.insert(green.pixels.end(), {0, 200, 0, 255});
  auto png = encodePNG(green);
  ASSERT_TRUE(png);
  auto image = decodeIconFile(icoFileBytes(*png, 2, 3));
  ASSERT_TRUE(image) << image.error().text();
  EXPECT_EQ(image->width, 2);
  EXPECT_EQ(image->height, 3);
  EXPECT_EQ(pixelAt(*image, 1, 2), (std::array<int, 4>{0, 200, 0, 255}));

  std::string cut = bitmapIcon(16, 32);
  cut.resize(cut.size() / 2);
  // In turn: no bytes, an icon header with zero entries, a good PNG without the icon around it,
  // and an icon that ends within its pixels.
  for (const std::string& bad : {std::string(), std::string("\0\0\1\0\0\0", 6), *png, cut}) {
    auto refused = decodeIconFile(bad);
    ASSERT_FALSE(refused) << bad.size();
    EXPECT_EQ(refused.error().text(), kUnreadableImageText);
  }
}

TEST(SquareImage, CentresTheImageOnTransparency) {
  // Two rows in a square of four leave (4 - 2) / 2 = 1 clear row above and below, so rows 1 and 2
  // are opaque.
  RgbaImage wide{4, 2, std::vector<std::uint8_t>(4 * 2 * 4, 255)};
  const RgbaImage square = squareImage(wide, 4);
  EXPECT_EQ(square.width, 4);
  EXPECT_EQ(square.height, 4);
  EXPECT_EQ(pixelAt(square, 0, 0)[3], 0);
  EXPECT_EQ(pixelAt(square, 0, 1)[3], 255);
  EXPECT_EQ(pixelAt(square, 3, 2)[3], 255);
  EXPECT_EQ(pixelAt(square, 3, 3)[3], 0);
}

}  // namespace
}  // namespace quorvel
