// An app's logo.ico as the distributed window reads it: what comes out is the
// file itself or one PNG image found inside it, never bytes from elsewhere.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "distribution/window_icon.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view ico(reinterpret_cast<const char*>(data), size);
  const std::string image = quorvel::windowIconImage(ico);
  if (image == ico) return 0;
  if (!image.starts_with("\x89PNG\r\n\x1a\n") || ico.find(image) == std::string_view::npos) std::abort();
  return 0;
}
