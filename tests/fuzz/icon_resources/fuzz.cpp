// An app's logo.ico as the distribution builder lays it out into executable
// resources: every image is bytes of the file, the ids run from 100 without
// wrapping, and the group holds 14 bytes per image after the 6 of the header.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "distribution/executable_icon.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view ico(reinterpret_cast<const char*>(data), size);
  const auto layout = quorvel::iconResources(ico);
  if (!layout) {
    if (layout.error().text() != quorvel::kInvalidIconFileText) std::abort();
    return 0;
  }
  if (layout->size() < 2) std::abort();
  const std::size_t images = layout->size() - 1;
  for (std::size_t i = 0; i < images; ++i) {
    const auto& r = (*layout)[i];
    if (r.type != 3 || r.id != 100 + i || r.data.empty() || ico.find(r.data) == std::string_view::npos) std::abort();
  }
  const auto& group = layout->back();
  if (group.type != 14 || group.id != 1 || group.data.size() != 6 + 14 * images) std::abort();
  return 0;
}
