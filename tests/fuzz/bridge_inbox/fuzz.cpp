// Page messages as any page may send them: the input's NUL-separated parts
// are handed to one inbox in turn (a part that starts with "U" is an upload
// "U<id>\n<field>\n<value>"). Whatever comes, what the inbox holds stays
// within its bound and is all let go once no request waits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "browser/bridge_inbox.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvel;
  constexpr std::size_t kTotal = 4096, kField = 1024;
  BridgeInbox inbox{CaptureUploads(kTotal, kField)};
  const char* ids[] = {"r1", "r2", "r3"};
  for (const char* id : ids) inbox.await(id);
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (std::size_t start = 0; start <= text.size();) {
    auto end = text.find('\0', start);
    std::string_view part = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (part.starts_with("U")) {
      auto nl = part.find('\n');
      auto nl2 = nl == std::string_view::npos ? nl : part.find('\n', nl + 1);
      if (nl2 != std::string_view::npos)
        (void)inbox.storeUpload(part.substr(1, nl - 1), part.substr(nl + 1, nl2 - nl - 1), std::string(part.substr(nl2 + 1)));
    } else {
      (void)inbox.handle(part);
    }
    if (inbox.heldUploadBytes() > kTotal) std::abort();
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  for (const char* id : ids) (void)inbox.waitAnswer(id, BridgeInbox::Clock::now());
  for (const char* id : ids) inbox.forget(id);
  if (inbox.heldUploadBytes() != 0) std::abort();
  return 0;
}
