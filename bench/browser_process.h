#pragma once
// A browser window process started for a benchmark and driven over its
// control route.
#include <optional>
#include <string>

#include "base/json.h"
#include "browser/launch_state.h"
#include "tests/support/http_test_client.h"
#include "window_bench.h"

namespace quorvel::bench {

struct BenchBrowser {
  pid_t pid = -1;
  int port = 0;
  std::string token;

  // The command's reply, null when it is not JSON.
  Json command(const Json& body) const {
    auto r = test::rawSend(port, "POST", "/command", body.dump(), "X-Quorvel-Token: " + token + "\r\n");
    auto parsed = parseJson(r.body);
    return parsed ? *parsed : Json();
  }
};

// `quorvel --open-internal-browser` once it has published itself; none (and
// the process stopped) when it did not within 30 s.
inline std::optional<BenchBrowser> startBenchBrowser(const std::filesystem::path& log) {
  pid_t pid = startProcess(QUORVEL_EXE, {"--open-internal-browser"}, log);
  for (auto end = Clock::now() + 30s; Clock::now() < end; std::this_thread::sleep_for(20ms))
    if (auto r = readInternalBrowserLaunchState(); r && *r && (*r)->pid == pid) {
      const auto& s = **r;
      return BenchBrowser{.pid = pid, .port = std::stoi(s.controlURL.substr(s.controlURL.rfind(':') + 1)), .token = s.token};
    }
  std::fprintf(stderr, "no browser process\n");
  stopProcess(pid);
  return std::nullopt;
}

}  // namespace quorvel::bench
