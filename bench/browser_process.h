#pragma once
// A browser window process of the bench's data root and the loopback page the
// internal-browser benches show in it.
#include <optional>
#include <string>
#include <string_view>

#include <fmt/core.h>

#include "base/json.h"
#include "browser/launch_state.h"
#include "tests/support/http_test_client.h"
#include "window_bench.h"

namespace quorvel::bench {

// A page of 50 paragraphs under the title.
inline std::string measurePage(std::string_view title) {
  std::string body = fmt::format("<!doctype html><html><head><meta charset=\"utf-8\"><title>{}</title></head><body>", title);
  for (int i = 0; i < 50; ++i) body += fmt::format("<p>Parágrafo {} da página de medida.</p>", i);
  return body + "</body></html>";
}

struct BrowserProcess {
  pid_t pid = -1;
  InternalBrowserLaunchState state;
  int controlPort = 0;
};

// `quorvel --open-internal-browser` once it has published its launch state
// (30 s at most); none, with the process stopped, otherwise.
inline std::optional<BrowserProcess> startBrowserProcess(const std::filesystem::path& log) {
  BrowserProcess out;
  out.pid = startProcess(QUORVEL_EXE, {"--open-internal-browser"}, log);
  // Looked at often: the bench times the process, not its own polling.
  for (auto end = Clock::now() + 30s; Clock::now() < end; std::this_thread::sleep_for(2ms)) {
    if (auto r = readInternalBrowserLaunchState(); r && *r && (*r)->pid == out.pid) {
      out.state = **r;
      out.controlPort = std::stoi(out.state.controlURL.substr(out.state.controlURL.rfind(':') + 1));
      return out;
    }
  }
  std::fprintf(stderr, "no browser process (see %s)\n", log.c_str());
  stopProcess(out.pid);
  return std::nullopt;
}

// One command's reply, null when it is not JSON.
inline Json browserCommand(const BrowserProcess& browser, const Json& body) {
  auto r = test::rawSend(browser.controlPort, "POST", "/command", body.dump(),
                         "X-Quorvel-Token: " + browser.state.token + "\r\n");
  auto parsed = parseJson(r.body);
  return parsed ? *parsed : Json();
}

}  // namespace quorvel::bench
