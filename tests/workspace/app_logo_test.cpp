/*
 * Checks how an app's logo is saved, from the chosen picture to the logo.png and logo.ico in the
 * app's folder. Pictures are built in memory as byte strings, written to a temporary folder and
 * handed to saveAppLogo, or to ConfigureAppLogo as the answer of a fake file dialog. The results
 * are read back from disk and compared by size, alpha, icon header or pixels. Each test of the
 * Logo fixture starts with a fresh database holding the app "loja", and APPDATA points into the
 * temporary folder, so that the app's folder lies there.
 */
#include "workspace/app_logo.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/file_io.h"
#include "base/paths.h"
#include "core/catalogue/catalogue_ops.h"
#include "tests/support/fake_window_shell.h"
#include "tests/support/temp_dir.h"
#include "base/logo_image.h"

// Fixtures are encoded here, apart from the program's own encoder.
#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STB_IMAGE_WRITE_STATIC
#define STBI_WRITE_NO_STDIO
#include <stb/stb_image_write.h>

namespace quorvel {
namespace {

namespace fs = std::filesystem;

// The stb writers may hand over one image in several calls, so the bytes are appended. The context
// must be the std::string that collects them.
void appendTo(void* context, void* data, int size) {
  static_cast<std::string*>(context)->append(static_cast<const char*>(data), static_cast<size_t>(size));
}

// A pattern that differs in every column and row, with alpha varying by row when asked.
std::vector<std::uint8_t> pattern(int w, int h, bool alpha) {
  std::vector<std::uint8_t> px(static_cast<size_t>(w) * h * 4);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      auto* p = &px[(static_cast<size_t>(y) * w + x) * 4];
      // The casts keep the low eight bits, so colours repeat every 256 columns and rows: column
      // 299 has the red value 43.
      p[0] = static_cast<std::uint8_t>(x);
      p[1] = static_cast<std::uint8_t>(y);
      p[2] = static_cast<std::uint8_t>(x * 7 + y * 3);
      // With alpha asked for, row 0 is fully transparent yet still coloured. A comparison with
      // this pattern therefore also fails if colour is dropped under zero alpha.
      p[3] = alpha ? static_cast<std::uint8_t>(y % 256) : 255;
    }
  return px;
}

std::string pngFixture(int w, int h, bool alpha) {
  auto px = pattern(w, h, alpha);
  std::string out;
  // The last argument is the length of a row in bytes, four for each pixel without padding.
  EXPECT_TRUE(stbi_write_png_to_func(appendTo, &out, w, h, 4, px.data(), w * 4));
  return out;
}

std::string jpegFixture(int w, int h) {
  auto px = pattern(w, h, false);
  std::string out;
  // JPEG is lossy and has no alpha, so tests using this fixture can compare sizes but not exact
  // pixels.
  EXPECT_TRUE(stbi_write_jpg_to_func(appendTo, &out, w, h, 4, px.data(), 90));
  return out;
}

// A JPEG whose first Huffman table claims 272 codes, past the 256 a table holds.
std::string jpegWithOverfullHuffmanTable() {
  std::string j = jpegFixture(16, 16);
  const auto dht = j.find("\xFF\xC4");
  EXPECT_NE(dht, std::string::npos);
  if (dht == std::string::npos) return j;
  // Offset 5 skips the two marker bytes, the two length bytes and the table's class and number.
  // The sixteen bytes after them count the codes of each length, and 16 times 0x11 (17) gives 272.
  // The segment length stays as it was.
  for (size_t k = 0; k < 16; ++k) j[dht + 5 + k] = 0x11;
  return j;
}

// Low byte first, as GIF, BMP and ICO want it: 70 becomes 46 00 in hex. Bits above the sixteenth
// are dropped.
void le16(std::string& s, unsigned v) {
  s.push_back(static_cast<char>(v & 0xff));
  s.push_back(static_cast<char>(v >> 8));
}
void le32(std::string& s, std::uint32_t v) {
  le16(s, v & 0xffff);
  le16(s, v >> 16);
}
// High byte first, the order of PNG lengths, sizes and checksums.
void be32(std::string& s, std::uint32_t v) {
  for (int k = 3; k >= 0; --k) s.push_back(static_cast<char>((v >> (8 * k)) & 0xff));
}

// A 4 by 2 animation: a red frame, then a blue one. Its LZW data sends a clear
// code before every second pixel, so every code stays three bits wide.
std::string gifFixture() {
  std::string g = "GIF89a";
  le16(g, 4);
  le16(g, 2);
  // The lengths are given because these literals hold zero bytes, at which a plain C string would
  // end.
  g += std::string("\xF1\x00\x00", 3);                                         // 4-colour global table
  g += std::string("\xFF\x00\x00" "\x00\x00\xFF" "\x00\xFF\x00" "\x00\x00\x00", 12);  // red, blue, green, black
  for (std::uint32_t colour : {0u, 1u}) {
    g += std::string("\x21\xF9\x04\x00\x0A\x00\x00\x00", 8);  // 0.1 s, no transparency
    g += std::string("\x2C\x00\x00\x00\x00\x04\x00\x02\x00\x00", 10);
    g.push_back(2);  // minimum code size
    std::vector<std::uint32_t> codes;
    // With a minimum code size of 2, code 4 clears the table and code 5 ends the data. Eight
    // pixels make four groups of clear, colour, colour; with the end code that is 13 codes, or 39
    // bits.
    for (int k = 0; k < 8; k += 2) codes.insert(codes.end(), {4u, colour, colour});
    codes.push_back(5);
    std::string data;
    std::uint32_t bits = 0;
    int count = 0;
    for (auto c : codes) {
      // GIF packs codes from the lowest bit up. For the red frame 4, 0, 0 fill nine bits, of which
      // the low eight leave as 0x04 and one stays for the next byte.
      bits |= c << count;
      count += 3;
      while (count >= 8) {
        data.push_back(static_cast<char>(bits & 0xff));
        bits >>= 8;
        count -= 8;
      }
    }
    // Of the 39 bits, four full bytes have left and seven bits remain. They go out as a fifth
    // byte, without which the end code would be lost.
    if (count > 0) data.push_back(static_cast<char>(bits & 0xff));
    // A data block starts with its length in one byte, here 5, and the zero-length block after it
    // closes the frame's data.
    g.push_back(static_cast<char>(data.size()));
    g += data;
    g.push_back(0);
  }
  g.push_back(0x3B);
  return g;
}

// A 2 by 2, 24-bit BMP: a format the logo does not take.
std::string bmpFixture() {
  std::string b = "BM";
  // The headers take 54 bytes. A row of two pixels has 6 bytes, padded to 8, so two rows take 16
  // and the file 70.
  le32(b, 54 + 16);
  le32(b, 0);
  le32(b, 54);
  for (std::uint32_t v : {40u, 2u, 2u}) le32(b, v);
  le16(b, 1);
  le16(b, 24);
  for (std::uint32_t v : {0u, 16u, 2835u, 2835u, 0u, 0u}) le32(b, v);
  b += std::string(16, '\x7f');
  return b;
}

std::uint32_t crc32(std::string_view bytes) {
  std::uint32_t c = 0xffffffffu;
  // Reading through unsigned char matters: a signed byte of 0x80 or more would set the high bits
  // of the checksum as well.
  for (unsigned char ch : bytes) {
    c ^= ch;
    // The bracket is all ones when the low bit is set and zero otherwise, so the polynomial is
    // applied without a branch.
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1u)));
  }
  return ~c;
}

// The length counts the data alone, while the checksum covers type and data together. IEND thus
// has length 0 but still a checksum over its four letters.
void chunk(std::string& png, std::string_view type, std::string_view data) {
  be32(png, static_cast<std::uint32_t>(data.size()));
  std::string body(type);
  body += data;
  png += body;
  be32(png, crc32(body));
}

// A complete, valid one-bit grey PNG of 10001 by 10000 pixels: about 12 kB on
// disk, 400 MB once decoded to RGBA.
std::string hugePngFixture() {
  constexpr int w = 10001, h = 10000;
  // Each row has a filter byte before its packed pixels: 1 + 10008 / 8 = 1252 bytes. The zeros in
  // raw serve as filter "none" and as black pixels.
  const int row = 1 + (w + 7) / 8;
  std::vector<unsigned char> raw(static_cast<size_t>(row) * h, 0);
  int zlen = 0;
  unsigned char* z = stbi_zlib_compress(raw.data(), static_cast<int>(raw.size()), &zlen, 8);
  std::string idat(reinterpret_cast<char*>(z), static_cast<size_t>(zlen));
  // The compressed buffer belongs to the caller, and idat has its own copy by now.
  STBIW_FREE(z);
  std::string png("\x89PNG\r\n\x1a\n", 8);
  std::string ihdr;
  be32(ihdr, w);
  be32(ihdr, h);
  ihdr += std::string("\x01\x00\x00\x00\x00", 5);
  chunk(png, "IHDR", ihdr);
  chunk(png, "IDAT", idat);
  chunk(png, "IEND", "");
  return png;
}

struct Png {
  int width = 0, height = 0;
  bool alpha = false;
  RgbaImage image;
};

// Reads the header fields straight from the bytes and the pixels through decodeImage. The 33 bytes
// are the signature (8) and the whole IHDR chunk (25). EXPECT does not stop the function, so short
// input needs its own return before the fixed offsets are read.
Png readPng(std::string_view bytes) {
  Png out;
  EXPECT_GE(bytes.size(), 33u);
  EXPECT_EQ(bytes.substr(0, 8), std::string_view("\x89PNG\r\n\x1a\n", 8));
  if (bytes.size() < 33) return out;
  EXPECT_EQ(static_cast<int>(bytes[24]), 8);  // bits per channel
  // Colour type 6 is RGB with alpha.
  out.alpha = bytes[25] == 6;
  auto image = decodeImage(bytes);
  EXPECT_TRUE(image);
  if (!image) return out;
  out.width = image->width;
  out.height = image->height;
  out.image = std::move(*image);
  return out;
}

// The icon's 22 bytes in front of its PNG, as written for that image.
std::string icoHead(int width, int height, std::uint32_t pngSize) {
  std::string h;
  le16(h, 0);
  le16(h, 1);
  le16(h, 1);
  // A side is stored in one byte, which cannot hold 256; the format writes it as 0.
  h.push_back(static_cast<char>(width == 256 ? 0 : width));
  h.push_back(static_cast<char>(height == 256 ? 0 : height));
  h.push_back(0);
  h.push_back(0);
  le16(h, 1);
  le16(h, 32);
  le32(h, pngSize);
  // The PNG starts right after the 6-byte file header and the single 16-byte entry.
  le32(h, 22);
  return h;
}

class Logo : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(db_.init());
    CatalogueContext ctx;
    ctx.db = &db_;
    ASSERT_TRUE(CatalogueOperations(ctx).CreateApp("Loja", "loja", ""));
  }

  fs::path fixture(const std::string& name, std::string_view bytes) {
    auto path = root_.path() / name;
    EXPECT_TRUE(writeFile(path, bytes));
    return path;
  }

  // The order of these members matters: the folder must exist before APPDATA names it, and APPDATA
  // must be set before appDir works out app_.
  TempDir root_;
  ScopedEnv appData_{"APPDATA", root_.path().string()};
  Database db_;
  fs::path app_ = appDir("loja");
};

TEST_F(Logo, FixturesGiveTheFittedSizesAndTheIconLayout) {
  struct Case {
    const char* name;
    std::string bytes;
    int logoW, logoH;
    bool logoAlpha;
    int iconW, iconH;
  };
  // The longer side is held to 512 for the logo and 256 for the icon, and smaller pictures keep
  // their size. For the strip, 10 * 512 / 3000 is 1.7 and 10 * 256 / 3000 is 0.85, expected as 2
  // and 1. The wide and strip PNGs have an alpha channel that is opaque throughout, and their logo
  // is expected without one.
  const Case cases[] = {
      {"alpha-300.png", pngFixture(300, 300, true), 300, 300, true, 256, 256},
      {"photo-40x20.jpg", jpegFixture(40, 20), 40, 20, false, 40, 20},
      {"wide-1000x500.png", pngFixture(1000, 500, false), 512, 256, false, 256, 128},
      {"strip-3000x10.png", pngFixture(3000, 10, false), 512, 2, false, 256, 1},
      {"small-100x50.png", pngFixture(100, 50, true), 100, 50, true, 100, 50},
      {"animation.gif", gifFixture(), 4, 2, false, 4, 2},
  };
  // The cases share one app, so each save also has to replace the files of the case before. Spaces
  // around the path must be trimmed for the file to be found.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The name says nothing: decoding goes by content.
    auto saved = saveAppLogo("loja", "  " + fixture(std::string(c.name) + ".bin", c.bytes).string() + " ");
    ASSERT_TRUE(saved) << saved.error().text();
    EXPECT_EQ(*saved, (app_ / "logo.png").string());

    auto logo = readPng(*readFile(app_ / "logo.png"));
    EXPECT_EQ(logo.width, c.logoW);
    EXPECT_EQ(logo.height, c.logoH);
    EXPECT_EQ(logo.alpha, c.logoAlpha);

    auto ico = *readFile(app_ / "logo.ico");
    ASSERT_GT(ico.size(), 22u);
    const std::string png = ico.substr(22);
    EXPECT_EQ(ico.substr(0, 22), icoHead(c.iconW, c.iconH, static_cast<std::uint32_t>(png.size())));
    auto icon = readPng(png);
    EXPECT_EQ(icon.width, c.iconW);
    EXPECT_EQ(icon.height, c.iconH);
  }
}

TEST_F(Logo, PixelsAreSampledByNearestNeighbour) {
  ASSERT_TRUE(saveAppLogo("loja", fixture("a.png", pngFixture(300, 300, true)).string()));
  auto logo = readPng(*readFile(app_ / "logo.png")).image;
  EXPECT_EQ(logo.pixels, pattern(300, 300, true));  // never enlarged, never resampled when it fits
  auto icon = readPng(readFile(app_ / "logo.ico")->substr(22)).image;
  const auto source = pattern(300, 300, true);
  const std::pair<int, int> points[] = {{0, 0}, {1, 0}, {255, 255}, {128, 17}, {200, 3}};
  for (auto [x, y] : points) {
    // Integer division rounds down: icon column 255 takes source column 298, and row 17 takes row
    // 19.
    const int sx = x * 300 / 256, sy = y * 300 / 256;
    for (int k = 0; k < 4; ++k)
      EXPECT_EQ(icon.pixels[(y * 256 + x) * 4 + k], source[(sy * 300 + sx) * 4 + k]) << x << "," << y;
  }
}

TEST_F(Logo, AGifGivesItsFirstFrame) {
  ASSERT_TRUE(saveAppLogo("loja", fixture("anim.gif", gifFixture()).string()));
  auto logo = readPng(*readFile(app_ / "logo.png")).image;
  ASSERT_EQ(logo.pixels.size(), 4u * 2 * 4);
  // Red alone is right here; blue would mean that the second frame was taken.
  for (size_t k = 0; k < logo.pixels.size(); k += 4)
    EXPECT_EQ(std::vector<std::uint8_t>(logo.pixels.begin() + k, logo.pixels.begin() + k + 4),
              (std::vector<std::uint8_t>{255, 0, 0, 255}));
}

TEST_F(Logo, UnreadableImagesLeaveTheLogoAsItWas) {
  // The old contents are plain text, so even a rewrite with a valid image would show.
  ASSERT_TRUE(writeFile(app_ / "logo.png", "old png"));
  ASSERT_TRUE(writeFile(app_ / "logo.ico", "old ico"));
  // The huge PNG is valid and is refused all the same. The cut one keeps its signature and IHDR,
  // 33 of the 60 bytes, so its header reads well and only the pixel data fails. These files go to
  // the temporary root, so the one named logo.png does not touch the app's logo.
  const std::pair<const char*, std::string> cases[] = {
      {"picture.bmp", bmpFixture()},
      {"huge.png", hugePngFixture()},
      {"huffman.jpg", jpegWithOverfullHuffmanTable()},
      {"logo.png", "not an image at all"},
      {"empty.png", ""},
      {"cut.png", pngFixture(64, 64, true).substr(0, 60)},
  };
  for (const auto& [name, bytes] : cases) {
    auto saved = saveAppLogo("loja", fixture(name, bytes).string());
    ASSERT_FALSE(saved) << name;
    EXPECT_EQ(saved.error().text(), kUnreadableImageText) << name;
  }
  // A path that cannot be opened reports the system's error instead of the text for unreadable
  // images.
  auto missing = saveAppLogo("loja", (root_.path() / "nowhere.png").string());
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().text().find("No such file or directory"), std::string::npos) << missing.error().text();
  EXPECT_EQ(*readFile(app_ / "logo.png"), "old png");
  EXPECT_EQ(*readFile(app_ / "logo.ico"), "old ico");
  // No temporary file is left beside them.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(app_)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"logo.ico", "logo.png"}));
}

TEST_F(Logo, ConfigureAsksForAnImageAndCancellingChangesNothing) {
  FakeWindowShell window;
  // No answer is queued, which stands for a cancelled dialog: the call succeeds with an empty
  // path.
  auto cancelled = ConfigureAppLogo(db_, window, "Loja");
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(*cancelled, "");
  EXPECT_FALSE(fs::exists(app_ / "logo.png"));
  ASSERT_EQ(window.dialogs.size(), 1u);
  const auto& asked = window.dialogs[0];
  EXPECT_EQ(asked.title, "Selecionar imagem de logo");
  EXPECT_EQ(asked.defaultDirectory, "");
  const std::vector<std::pair<std::string, std::string>> filters = {{"Imagens", "*.png;*.jpg;*.jpeg;*.gif"},
                                                                    {"PNG", "*.png"},
                                                                    {"JPEG", "*.jpg;*.jpeg"},
                                                                    {"GIF", "*.gif"},
                                                                    {"Todos os arquivos", "*.*"}};
  ASSERT_EQ(asked.filters.size(), filters.size());
  for (size_t k = 0; k < filters.size(); ++k) {
    EXPECT_EQ(asked.filters[k].displayName, filters[k].first);
    EXPECT_EQ(asked.filters[k].pattern, filters[k].second);
  }

  // A blank answer counts as cancelled too.
  window.dialogAnswers.push_back(std::string("   "));
  EXPECT_EQ(*ConfigureAppLogo(db_, window, "loja"), "");
  window.dialogAnswers.push_back(fixture("a.jpg", jpegFixture(40, 20)).string());
  auto chosen = ConfigureAppLogo(db_, window, "loja");
  ASSERT_TRUE(chosen) << chosen.error().text();
  EXPECT_EQ(*chosen, (app_ / "logo.png").string());
  EXPECT_TRUE(fs::exists(app_ / "logo.ico"));

  // An error from the dialog itself must come through unchanged, distinct from cancelling.
  window.dialogAnswers.push_back(Result<std::string>(fail("diálogo falhou")));
  auto broken = ConfigureAppLogo(db_, window, "loja");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().text(), "diálogo falhou");
}

TEST_F(Logo, AnAppOutsideTheCatalogueIsRefusedBeforeTheDialog) {
  FakeWindowShell window;
  // The answer is a usable picture, so only the catalogue check can cause the refusal. The empty
  // dialog list then shows that the check came first.
  window.dialogAnswers.push_back(fixture("a.png", pngFixture(8, 8, false)).string());
  auto got = ConfigureAppLogo(db_, window, "nenhum");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), kNoRowsText);
  EXPECT_TRUE(window.dialogs.empty());
  EXPECT_FALSE(fs::exists(appDir("nenhum")));
}

TEST(LogoFit, EmptyImageGivesOneTransparentPixel) {
  // With both sides zero there is no ratio to scale by, so the result is a fixed one-pixel image.
  auto out = resizeImageToFit(RgbaImage{}, 512);
  EXPECT_EQ(out.width, 1);
  EXPECT_EQ(out.height, 1);
  EXPECT_EQ(out.pixels, (std::vector<std::uint8_t>{0, 0, 0, 0}));
}

}  // namespace
}  // namespace quorvel
