#include "base/base64.h"

#include <gtest/gtest.h>

namespace quorvel {
namespace {

TEST(Base64, RoundTripsBytesOfEveryPaddingLength) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {std::string_view("\x89PNG\0\xff", 6), "iVBORwD/"},
  };
  for (auto [bytes, text] : cases) {
    EXPECT_EQ(base64Encode(bytes), text);
    EXPECT_EQ(base64Decode(text), std::string(bytes)) << text;
  }
}

// A byte string of zeros must not lose its last bytes to the padding rule.
TEST(Base64, KeepsTrailingZeroBytes) {
  const std::string zeros(5, '\0');
  EXPECT_EQ(base64Decode(base64Encode(zeros)), zeros);
}

TEST(Base64, RefusesTextThatIsNotBase64) {
  for (std::string_view bad : {"Zg", "Zg=", "Z===", "Zg==Zg==", "Zm9v!A==", "Zm 9v"})
    EXPECT_EQ(base64Decode(bad), std::nullopt) << bad;
}

}  // namespace
}  // namespace quorvel
