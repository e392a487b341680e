// The IMAP response reader: any server bytes, read as a stream of responses
// in pieces of varying size, with small bounds so the limits are reached too.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "skills/imap/imap_response.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvel;
  if (size == 0) return 0;
  // The first byte picks the read size, so tokens get cut at every place.
  size_t piece = (data[0] % 7) + 1;
  std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1);
  size_t at = 0;
  ImapResponseReader reader(
      [&](char* out, size_t room) -> Result<size_t> {
        size_t n = std::min({room, piece, stream.size() - at});
        std::memcpy(out, stream.data() + at, n);
        at += n;
        return n;
      },
      ImapReaderLimits{.maxLineBytes = 4096, .maxLiteralBytes = 4096, .maxDepth = 8});
  for (int i = 0; i < 64; ++i) {
    auto r = reader.next();
    if (!r) break;
    for (const auto& v : r->values) {
      (void)v.number();
      (void)v.isAtom("NIL");
    }
  }
  (void)imapQuote(stream);
  return 0;
}
