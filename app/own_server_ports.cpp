/*
 * Gathers the ports afresh on each call, from the local server, the PHP servers and the browser's
 * launch state, without removing duplicates.
 */
#include "app/own_server_ports.h"

#include <charconv>

#include "app/app.h"
#include "base/url.h"
#include "browser/launch_state.h"
#include "dataserver/php_server.h"

namespace quorvel {
namespace {

// Returns 0 for no usable port: the whole text must be a number, so "80x" gives 0.
int portOfAddress(std::string_view address) {
  auto url = parseUrl(address);
  if (!url) return 0;
  const std::string text = url->port();
  int port = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  return ec == std::errc() && end == text.data() + text.size() ? port : 0;
}

}  // namespace

std::vector<int> ownServerPorts(App& app) {
  std::vector<int> ports;
  if (int local = app.server().port(); local > 0) ports.push_back(local);
  for (int php : runningPHPServerPorts()) ports.push_back(php);
  // A failed read and an absent state both just leave this port out.
  if (auto state = readInternalBrowserLaunchState(); state && *state)
    if (int control = portOfAddress((*state)->controlURL); control > 0) ports.push_back(control);
  return ports;
}

}  // namespace quorvel
