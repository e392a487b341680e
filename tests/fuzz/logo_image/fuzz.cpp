// An image file the user chose as an app's logo: it decodes or is refused in
// words, never past the pixel limit, and what decodes goes through the fit and
// both encoders into files that read back at the fitted size.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "base/logo_image.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvel;
  auto image = decodeImage(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!image) {
    if (image.error().text() != kUnreadableImageText) std::abort();
    return 0;
  }
  if (static_cast<std::int64_t>(image->width) * image->height > kMaxImagePixels ||
      image->pixels.size() != static_cast<std::size_t>(image->width) * image->height * 4)
    std::abort();
  const RgbaImage icon = resizeImageToFit(resizeImageToFit(*image, 512), 256);
  auto png = encodePNG(icon);
  if (!png) std::abort();
  auto back = decodeImage(*png);
  if (!back || back->width != icon.width || back->height != icon.height || back->pixels != icon.pixels) {
    std::fprintf(stderr, "icon %dx%d did not read back\n", icon.width, icon.height);
    std::abort();
  }
  if (icoFileBytes(*png, static_cast<std::uint32_t>(icon.width), static_cast<std::uint32_t>(icon.height)).size() != png->size() + 22) std::abort();
  return 0;
}
