#include "base/icon_file.h"

namespace quorvel {
namespace {

std::uint32_t readBE(std::string_view bytes, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t k = 0; k < 4; ++k) v = (v << 8) | static_cast<unsigned char>(bytes[at + k]);
  return v;
}

}  // namespace

void putLE(std::string& out, std::uint32_t value, int bytes) {
  for (int k = 0; k < bytes; ++k) out.push_back(static_cast<char>((value >> (8 * k)) & 0xff));
}

std::uint32_t readLE(std::string_view bytes, std::size_t at, int width) {
  std::uint32_t v = 0;
  for (int k = width - 1; k >= 0; --k) {
    const std::size_t p = at + static_cast<std::size_t>(k);
    v = (v << 8) | (p < bytes.size() ? static_cast<unsigned char>(bytes[p]) : 0u);
  }
  return v;
}

Result<ImageSize> pngHeaderSize(std::string_view png) {
  // Signature, then the IHDR chunk first: length 13, type, width, height.
  if (png.size() < 33 || !png.starts_with(kPNGSignature) || readBE(png, 8) != 13 || png.substr(12, 4) != "IHDR")
    return fail(std::string(kInvalidPNGText), ErrorKind::Invalid);
  const ImageSize size{readBE(png, 16), readBE(png, 20)};
  // Zero sides and sides past 2^31 - 1 are not PNG.
  if (size.width == 0 || size.height == 0 || size.width > 0x7fffffffu || size.height > 0x7fffffffu)
    return fail(std::string(kInvalidPNGText), ErrorKind::Invalid);
  return size;
}

std::string icoFileBytes(std::string_view png, std::uint32_t width, std::uint32_t height) {
  std::string out;
  out.reserve(22 + png.size());
  putLE(out, 0, 2);  // reserved
  putLE(out, 1, 2);  // type: icon
  putLE(out, 1, 2);  // one image
  putLE(out, width >= 256 ? 0 : width, 1);
  putLE(out, height >= 256 ? 0 : height, 1);
  putLE(out, 0, 1);   // colour count
  putLE(out, 0, 1);   // reserved
  putLE(out, 1, 2);   // colour planes
  putLE(out, 32, 2);  // bits per pixel
  putLE(out, static_cast<std::uint32_t>(png.size()), 4);
  putLE(out, 22, 4);  // the image data follows the header and the one entry
  out.append(png);
  return out;
}

}  // namespace quorvel
