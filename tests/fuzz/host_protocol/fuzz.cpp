// The host protocol's line reader and message checks: the bytes arrive in
// chunks whose sizes the input's first byte chooses.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "shell/protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvel::webhost;
  if (size == 0) return 0;
  std::size_t chunk = 1 + data[0] % 64;
  std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  MessageReader reader;
  for (std::size_t off = 0; off < bytes.size(); off += chunk) {
    reader.feed(bytes.substr(off, chunk));
    for (;;) {
      auto m = reader.next();
      if (!m || !*m) break;
      const Message& message = **m;
      (void)checkHello(message);
      if (!checkMessage(message)) continue;
      for (const char* key : {"type", "id", "op", "args", "value", "event", "data", "pid"}) {
        (void)textField(message, key);
        (void)intField(message, key, 0);
        (void)boolField(message, key, false);
      }
      (void)encodeMessage(message);
    }
  }
  return 0;
}
