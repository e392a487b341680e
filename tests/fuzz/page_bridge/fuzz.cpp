// The reader of what any page posts to the bridge: with the window's secret
// and with one the input itself carries.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "shell/page_bridge.h"
#include "shell/protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvel;
  auto parsed = parseOrderedJson(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!parsed) return 0;
  (void)webhost::readBridgeMessage(*parsed, "0123456789abcdef");
  std::string own = webhost::textField(*parsed, "secret");
  if (auto m = webhost::readBridgeMessage(*parsed, own)) (void)m->args.dump();
  return 0;
}
