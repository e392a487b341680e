#include "distribution/window_icon.h"

#include <cstdint>

namespace quorvel {
namespace {

constexpr std::string_view kPngSignature = "\x89PNG\r\n\x1a\n";

std::uint32_t le(std::string_view bytes, size_t at, int width) {
  std::uint32_t v = 0;
  for (int i = width - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes[at + static_cast<size_t>(i)]);
  return v;
}

}  // namespace

std::string windowIconImage(std::string_view ico) {
  if (ico.size() < 6 || le(ico, 0, 2) != 0 || le(ico, 2, 2) != 1) return std::string(ico);
  const std::uint32_t count = le(ico, 4, 2);
  std::string_view best;
  std::uint32_t bestSide = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    const size_t entry = 6 + static_cast<size_t>(i) * 16;
    if (entry + 16 > ico.size()) break;
    const std::uint32_t side = ico[entry] == 0 ? 256 : static_cast<unsigned char>(ico[entry]);
    const std::uint64_t size = le(ico, entry + 8, 4), offset = le(ico, entry + 12, 4);
    if (offset > ico.size() || size > ico.size() - offset) continue;
    std::string_view image = ico.substr(offset, size);
    if (image.starts_with(kPngSignature) && side > bestSide) {
      best = image;
      bestSide = side;
    }
  }
  return best.empty() ? std::string(ico) : std::string(best);
}

}  // namespace quorvel
