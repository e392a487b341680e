#pragma once
// Icon files holding PNG images, shared by the logo writer and the
// distribution builder.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quorvel {

inline constexpr std::string_view kPNGSignature = "\x89PNG\r\n\x1a\n";
inline constexpr std::string_view kInvalidPNGText = "imagem PNG inválida";

struct ImageSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The width and height from a PNG's header, without decoding the image; a file
// that does not start as a PNG fails with kInvalidPNGText.
Result<ImageSize> pngHeaderSize(std::string_view png);

// An icon file holding exactly one image, the PNG given; a side of 256 or more
// is written as 0, as the format says.
std::string icoFileBytes(std::string_view png, std::uint32_t width, std::uint32_t height);

// Little-endian helpers of the icon and resource layouts.
void putLE(std::string& out, std::uint32_t value, int bytes);
// Bytes past the end read as 0; callers check the bounds first.
std::uint32_t readLE(std::string_view bytes, std::size_t at, int width);

}  // namespace quorvel
