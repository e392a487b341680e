#pragma once
// The images behind an app's logo: decoding what the user chose, fitting it
// into a square, and the PNG and one-image icon files written from it.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/icon_file.h"

namespace quorvel {

inline constexpr std::string_view kUnreadableImageText = "não foi possível ler a imagem selecionada";
// More than this many pixels is refused from the header, before any decoding.
inline constexpr std::int64_t kMaxImagePixels = 100'000'000;

// 8-bit RGBA, rows top to bottom, no padding.
struct RgbaImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;
};

// PNG, JPEG or GIF (its first frame), told apart by content; anything else,
// a damaged file or one of more than kMaxImagePixels fails with kUnreadableImageText.
Result<RgbaImage> decodeImage(std::string_view bytes);

// The largest image of an icon file: a PNG one, or a bitmap of 32, 24 or 8
// bits (its mask giving the transparency where the colours carry none). Any
// other content fails with kUnreadableImageText.
Result<RgbaImage> decodeIconFile(std::string_view bytes);
// Whether the bytes start as an icon file does.
bool looksLikeIconFile(std::string_view bytes);

// Scaled down (never up) by nearest neighbour to fit a bound-by-bound square,
// keeping the aspect ratio; an empty image gives one transparent pixel.
RgbaImage resizeImageToFit(const RgbaImage& image, int bound);

// The image fitted into a side-by-side square and centred on transparency.
RgbaImage squareImage(const RgbaImage& image, int side);

// 8 bits per channel, the alpha channel left out when every pixel is opaque.
Result<std::string> encodePNG(const RgbaImage& image);

// Each encodes in memory first and replaces the file in one rename, so a
// failure never leaves a damaged file behind.
Status writePNGFile(const std::filesystem::path& path, const RgbaImage& image);
Status writeICOFile(const std::filesystem::path& path, const RgbaImage& image);

}  // namespace quorvel
