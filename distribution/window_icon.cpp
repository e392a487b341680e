/*
 * Walks the directory of an ICO file and picks the PNG image with the greatest width, copying its
 * bytes out.
 */
#include "distribution/window_icon.h"

#include <cstdint>

#include "base/icon_file.h"

namespace quorvel {

std::string windowIconImage(std::string_view ico) {
  if (ico.size() < 6 || readLE(ico, 0, 2) != 0 || readLE(ico, 2, 2) != 1) return std::string(ico);
  const std::uint32_t count = readLE(ico, 4, 2);
  std::string_view best;
  std::uint32_t bestSide = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    const size_t entry = 6 + static_cast<size_t>(i) * 16;
    if (entry + 16 > ico.size()) break;
    // Width is one byte, so 256 is stored as 0.
    const std::uint32_t side = ico[entry] == 0 ? 256 : static_cast<unsigned char>(ico[entry]);
    const std::uint64_t size = readLE(ico, entry + 8, 4), offset = readLE(ico, entry + 12, 4);
    // An entry reaching past the end is skipped; later ones still count.
    if (offset > ico.size() || size > ico.size() - offset) continue;
    std::string_view image = ico.substr(offset, size);
    if (image.starts_with(kPNGSignature) && side > bestSide) {
      best = image;
      bestSide = side;
    }
  }
  return best.empty() ? std::string(ico) : std::string(best);
}

}  // namespace quorvel
