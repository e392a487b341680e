// The tail of an executable that may carry a distribution: the trailer is found
// or refused in words, and a payload it finds opens, or not, as an archive
// whose manifest reads or fails without ever crossing the bytes given.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "distribution/distribution_payload.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvel;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto overlay = distributionOverlay(bytes);
  if (!overlay) {
    if (overlay.error().text() != kInvalidBundleText) std::abort();
    return 0;
  }
  if (!overlay->found) return 0;
  if (overlay->payload.empty() || overlay->offset + overlay->payload.size() + kDistributionTrailerSize != size)
    std::abort();
  auto archive = PayloadArchive::openMemory(overlay->payload);
  if (!archive) {
    if (!archive.error().text().starts_with(kOpenBundleFailedText)) std::abort();
    return 0;
  }
  auto manifest = readDistributionManifest(*archive);
  if (!manifest && manifest.error().text().empty()) std::abort();
  if (manifest) (void)distributionManifestJson(*manifest);
  return 0;
}
