#include "base/logo_image.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstddef>
#include <memory>
#include <optional>

#include "base/file_io.h"

// Only the three formats a logo may come in are built in, so a file of any
// other kind is refused by content whatever its name says.
#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_STATIC
#define STBI_ONLY_PNG
#define STBI_ONLY_JPEG
#define STBI_ONLY_GIF
#define STBI_NO_STDIO
#include <stb/stb_image.h>

#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STB_IMAGE_WRITE_STATIC
#define STBI_WRITE_NO_STDIO
#include <stb/stb_image_write.h>

namespace quorvel {
namespace {

struct StbFree {
  void operator()(stbi_uc* p) const { stbi_image_free(p); }
};

void appendBytes(void* context, void* data, int size) {
  static_cast<std::string*>(context)->append(static_cast<const char*>(data), static_cast<std::size_t>(size));
}

bool everyPixelOpaque(const RgbaImage& image) {
  for (std::size_t k = 3; k < image.pixels.size(); k += 4)
    if (image.pixels[k] != 255) return false;
  return true;
}

unsigned byteAt(std::string_view b, std::size_t k) { return k < b.size() ? static_cast<unsigned char>(b[k]) : 0u; }

// The JPEG decoder builds each Huffman table into room for 256 codes without
// checking the counts it was given, so a crafted table writes past it. The
// segments are walked as the decoder walks them (a segment skipped by its
// length, entropy-coded data byte by byte) and every table it would build is
// checked first; bytes past the end read as 0, as they do for the decoder.
bool jpegHuffmanTablesFit(std::string_view b) {
  // The decoder takes fill bytes (0xFF) before the start marker too.
  std::size_t p = 0;
  while (byteAt(b, p) == 0xFF) ++p;
  if (p == 0 || byteAt(b, p) != 0xD8) return true;
  ++p;
  while (p + 1 < b.size()) {
    if (byteAt(b, p) != 0xFF || byteAt(b, p + 1) == 0xFF) {
      ++p;
      continue;
    }
    const unsigned marker = byteAt(b, p + 1);
    if (marker == 0xD9) return true;  // the end: the decoder reads nothing past it
    // Stuffed bytes, restart markers and the markers that carry no length.
    if (marker == 0x00 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) {
      p += 2;
      continue;
    }
    const std::size_t length = byteAt(b, p + 2) << 8 | byteAt(b, p + 3);
    if (marker == 0xC4) {
      std::size_t at = p + 4;
      for (long left = static_cast<long>(length) - 2; left > 0;) {
        std::size_t codes = 0;
        for (std::size_t k = 1; k <= 16; ++k) codes += byteAt(b, at + k);
        if (codes > 256) return false;
        at += 17 + codes;
        left -= static_cast<long>(17 + codes);
      }
    }
    p += 2 + std::max<std::size_t>(length, 2);
  }
  return true;
}

// A bitmap entry of an icon file: its header, the colours bottom-up, then
// the one-bit mask, every row padded to four bytes; the height counts both.
Result<RgbaImage> decodeIconBitmap(std::string_view d) {
  auto unreadable = [] { return fail(std::string(kUnreadableImageText)); };
  if (d.size() < 40) return unreadable();
  const std::uint32_t header = readLE(d, 0, 4);
  const auto width = static_cast<std::int32_t>(readLE(d, 4, 4));
  const auto doubled = static_cast<std::int32_t>(readLE(d, 8, 4));
  const std::uint32_t bits = readLE(d, 14, 2);
  const std::uint32_t compression = readLE(d, 16, 4);
  if (header < 40 || header > d.size() || width <= 0 || width > 1024 || doubled <= 0 || doubled > 2048 ||
      (compression != 0 && !(compression == 3 && bits == 32)) || (bits != 32 && bits != 24 && bits != 8))
    return unreadable();
  const int w = width, h = doubled / 2;
  if (h <= 0) return unreadable();
  std::size_t at = header;
  std::vector<std::uint8_t> palette;
  if (bits == 8) {
    std::uint32_t colours = readLE(d, 32, 4);
    if (colours == 0 || colours > 256) colours = 256;
    if (at + colours * 4 > d.size()) return unreadable();
    palette.assign(d.begin() + static_cast<std::ptrdiff_t>(at), d.begin() + static_cast<std::ptrdiff_t>(at + colours * 4));
    at += colours * 4;
  }
  const std::size_t row = (static_cast<std::size_t>(w) * bits + 31) / 32 * 4;
  const std::size_t maskRow = (static_cast<std::size_t>(w) + 31) / 32 * 4;
  if (at + row * h > d.size()) return unreadable();
  const std::size_t maskAt = at + row * h;
  const bool hasMask = maskAt + maskRow * h <= d.size();
  RgbaImage out{w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 4)};
  bool anyAlpha = false;
  for (int y = 0; y < h; ++y) {
    const std::size_t src = at + row * static_cast<std::size_t>(h - 1 - y);
    for (int x = 0; x < w; ++x) {
      std::uint8_t* px = &out.pixels[(static_cast<std::size_t>(y) * w + x) * 4];
      if (bits == 8) {
        const std::size_t k = static_cast<std::uint8_t>(d[src + x]) * 4u;
        if (k + 4 > palette.size()) return unreadable();
        px[0] = palette[k + 2], px[1] = palette[k + 1], px[2] = palette[k], px[3] = 255;
      } else {
        const std::size_t p = src + static_cast<std::size_t>(x) * (bits / 8);
        px[0] = static_cast<std::uint8_t>(d[p + 2]), px[1] = static_cast<std::uint8_t>(d[p + 1]);
        px[2] = static_cast<std::uint8_t>(d[p]);
        px[3] = bits == 32 ? static_cast<std::uint8_t>(d[p + 3]) : 255;
        if (bits == 32 && px[3] != 0) anyAlpha = true;
      }
    }
  }
  // Colours without their own transparency take the mask's: a set bit is a hole.
  if (hasMask && !anyAlpha)
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const auto byte = static_cast<std::uint8_t>(d[maskAt + maskRow * static_cast<std::size_t>(h - 1 - y) + x / 8]);
        out.pixels[(static_cast<std::size_t>(y) * w + x) * 4 + 3] = (byte >> (7 - x % 8)) & 1 ? 0 : 255;
      }
  return out;
}

}  // namespace

bool looksLikeIconFile(std::string_view bytes) {
  return bytes.size() >= 6 && readLE(bytes, 0, 2) == 0 && readLE(bytes, 2, 2) == 1 && readLE(bytes, 4, 2) > 0;
}

Result<RgbaImage> decodeIconFile(std::string_view bytes) {
  if (!looksLikeIconFile(bytes)) return fail(std::string(kUnreadableImageText));
  const std::uint32_t count = readLE(bytes, 4, 2);
  // The entry with the most pixels, then the most bits; 0 in a side means 256.
  std::optional<std::size_t> best;
  std::uint64_t bestArea = 0, bestBits = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::size_t e = 6 + static_cast<std::size_t>(i) * 16;
    if (e + 16 > bytes.size()) break;
    const std::uint64_t w = readLE(bytes, e, 1) ? readLE(bytes, e, 1) : 256, h = readLE(bytes, e + 1, 1) ? readLE(bytes, e + 1, 1) : 256;
    const std::uint64_t area = w * h, bits = readLE(bytes, e + 6, 2);
    if (!best || area > bestArea || (area == bestArea && bits > bestBits)) best = e, bestArea = area, bestBits = bits;
  }
  if (!best) return fail(std::string(kUnreadableImageText));
  const std::uint32_t size = readLE(bytes, *best + 8, 4), offset = readLE(bytes, *best + 12, 4);
  if (offset >= bytes.size() || size == 0 || size > bytes.size() - offset) return fail(std::string(kUnreadableImageText));
  const std::string_view data = bytes.substr(offset, size);
  if (data.starts_with(kPNGSignature)) return decodeImage(data);
  return decodeIconBitmap(data);
}

Result<RgbaImage> decodeImage(std::string_view bytes) {
  if (bytes.empty() || bytes.size() > static_cast<std::size_t>(INT_MAX)) return fail(std::string(kUnreadableImageText));
  if (!jpegHuffmanTablesFit(bytes)) return fail(std::string(kUnreadableImageText));
  const auto* data = reinterpret_cast<const stbi_uc*>(bytes.data());
  const int length = static_cast<int>(bytes.size());
  // The header alone says how much memory the pixels would take: a crafted
  // file of a few bytes can claim billions of them.
  int width = 0, height = 0, channels = 0;
  if (!stbi_info_from_memory(data, length, &width, &height, &channels) || width <= 0 || height <= 0 ||
      static_cast<std::int64_t>(width) * height > kMaxImagePixels)
    return fail(std::string(kUnreadableImageText));
  std::unique_ptr<stbi_uc, StbFree> pixels(stbi_load_from_memory(data, length, &width, &height, &channels, 4));
  if (!pixels) return fail(std::string(kUnreadableImageText));
  RgbaImage image{width, height, {}};
  image.pixels.assign(pixels.get(), pixels.get() + static_cast<std::size_t>(width) * height * 4);
  return image;
}

RgbaImage resizeImageToFit(const RgbaImage& image, int bound) {
  const int w = image.width, h = image.height;
  if (w <= 0 || h <= 0) return RgbaImage{1, 1, {0, 0, 0, 0}};
  double s = 1.0;
  if (w > bound || h > bound) s = std::min(static_cast<double>(bound) / w, static_cast<double>(bound) / h);
  const int nw = std::max(1, static_cast<int>(std::round(w * s)));
  const int nh = std::max(1, static_cast<int>(std::round(h * s)));
  RgbaImage out{nw, nh, std::vector<std::uint8_t>(static_cast<std::size_t>(nw) * nh * 4)};
  for (int y = 0; y < nh; ++y) {
    const int sy = std::min(h - 1, static_cast<int>(static_cast<double>(y) * h / nh));
    for (int x = 0; x < nw; ++x) {
      const int sx = std::min(w - 1, static_cast<int>(static_cast<double>(x) * w / nw));
      const auto* from = &image.pixels[(static_cast<std::size_t>(sy) * w + sx) * 4];
      std::copy(from, from + 4, &out.pixels[(static_cast<std::size_t>(y) * nw + x) * 4]);
    }
  }
  return out;
}

RgbaImage squareImage(const RgbaImage& image, int side) {
  const RgbaImage fitted = resizeImageToFit(image, side);
  RgbaImage out{side, side, std::vector<std::uint8_t>(static_cast<std::size_t>(side) * side * 4)};
  const int left = (side - fitted.width) / 2, top = (side - fitted.height) / 2;
  for (int y = 0; y < fitted.height; ++y) {
    const auto* from = &fitted.pixels[static_cast<std::size_t>(y) * fitted.width * 4];
    std::copy(from, from + static_cast<std::size_t>(fitted.width) * 4,
              &out.pixels[(static_cast<std::size_t>(y + top) * side + left) * 4]);
  }
  return out;
}

Result<std::string> encodePNG(const RgbaImage& image) {
  const std::size_t count = static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height);
  if (image.width <= 0 || image.height <= 0 || image.pixels.size() != count * 4)
    return fail("imagem inválida para PNG");
  std::vector<std::uint8_t> rgb;
  const std::uint8_t* data = image.pixels.data();
  int channels = 4;
  if (everyPixelOpaque(image)) {
    rgb.reserve(count * 3);
    for (std::size_t k = 0; k < count; ++k) rgb.insert(rgb.end(), data + k * 4, data + k * 4 + 3);
    data = rgb.data();
    channels = 3;
  }
  std::string png;
  if (!stbi_write_png_to_func(appendBytes, &png, image.width, image.height, channels, data, image.width * channels))
    return fail("não foi possível gerar o PNG do logo");
  return png;
}

Status writePNGFile(const std::filesystem::path& path, const RgbaImage& image) {
  auto png = encodePNG(image);
  if (!png) return std::unexpected(png.error());
  return writeFileAtomic(path, *png, 0666);
}

Status writeICOFile(const std::filesystem::path& path, const RgbaImage& image) {
  auto png = encodePNG(image);
  if (!png) return std::unexpected(png.error());
  return writeFileAtomic(path, icoFileBytes(*png, static_cast<std::uint32_t>(image.width), static_cast<std::uint32_t>(image.height)), 0666);
}

}  // namespace quorvel
