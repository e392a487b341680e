// The URL parser, the query reader and percent decoding; escaping and
// decoding must give back what they were given.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/url.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvel;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)parseUrl(text);
  (void)parseQuery(text);
  (void)firstQueryValue(text, "app_id");
  (void)percentDecode(text, true);
  auto path = percentDecode(pathEscape(text));
  if (!path || *path != text) std::abort();
  auto query = percentDecode(queryEscape(text), true);
  if (!query || *query != text) std::abort();
  return 0;
}
