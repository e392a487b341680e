// The command line of a window process: values encoded for it decode back,
// and any argument list parses. Arguments are the input's NUL-separated parts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/identifier.h"
#include "core/launch/launch_args.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvel;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args;
  for (std::size_t start = 0;;) {
    auto end = text.find('\0', start);
    args.emplace_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  (void)parseLaunchArgs(args);
  auto decoded = decodeLaunchValue(encodeLaunchValue(text));
  // What goes in comes back trimmed; nothing but blanks comes back as no value.
  std::string_view want = trimSpace(text);
  if (want.empty() ? decoded.has_value() : decoded != std::string(want)) std::abort();
  (void)decodeLaunchValue(text);
  auto suffix = normalizeAppLaunchURLSuffix(text);
  (void)appendLaunchURLSuffix("http://127.0.0.1:49219/apps/x/", suffix);
  return 0;
}
