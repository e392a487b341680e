/*
 * Checks that the built front page and its files can be read back from the executable's embedded
 * resources. One test starts from the page and looks up each relative asset it links to; the other
 * starts from the embedded asset list and recognises the two logos by the pixel sizes in their PNG
 * headers, not by name.
 */
#include "base/resources.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace quorvel {
namespace {

// The built page must travel inside the executable with every asset it names.
TEST(EmbeddedFrontend, IndexNamesOnlyEmbeddedAssets) {
  auto index = embeddedResource("frontend/dist/index.html");
  ASSERT_TRUE(index.has_value());
  const std::string html(*index);
  EXPECT_NE(html.find("lang=\"pt-BR\""), std::string::npos);
  EXPECT_NE(html.find("<title>Quorvel</title>"), std::string::npos);
  EXPECT_NE(html.find("<div id=\"app\"></div>"), std::string::npos);

  // The capture drops the leading "./", so "./assets/x.js" is looked up as
  // "frontend/dist/assets/x.js".
  const std::regex asset(R"re((?:src|href)="\./(assets/[^"]+)")re");
  int scripts = 0, styles = 0;
  for (auto it = std::sregex_iterator(html.begin(), html.end(), asset); it != std::sregex_iterator(); ++it) {
    const std::string path = (*it)[1];
    EXPECT_TRUE(embeddedResource("frontend/dist/" + path).has_value()) << path;
    if (path.ends_with(".js")) ++scripts;
    if (path.ends_with(".css")) ++styles;
  }
  EXPECT_EQ(scripts, 1);
  EXPECT_EQ(styles, 1);
}

TEST(EmbeddedFrontend, CarriesBothLogos) {
  int landscape = 0, square = 0;
  for (auto name : embeddedResourceNames("frontend/dist/assets/")) {
    auto data = embeddedResource(name);
    ASSERT_TRUE(data.has_value());
    if (!name.ends_with(".png")) continue;
    ASSERT_GE(data->size(), 24u);
    EXPECT_EQ(data->substr(1, 3), "PNG") << name;
    // IHDR width and height, big-endian, right after the signature and chunk header.
    auto be32 = [&](size_t at) {
      uint32_t v = 0;
      // The cast prevents sign extension: bytes 0, 0, 0, 250 must give 250, while a signed char
      // would turn 250 negative.
      for (size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>((*data)[at + i]);
      return v;
    };
    if (be32(16) == 250 && be32(20) == 73) ++landscape;
    if (be32(16) == 512 && be32(20) == 512) ++square;
  }
  EXPECT_EQ(landscape, 1);
  EXPECT_EQ(square, 1);
}

}  // namespace
}  // namespace quorvel
