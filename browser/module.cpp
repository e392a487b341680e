#include "browser/module.h"

#include <chrono>

namespace quorvel {

Status openInternalBrowserWindow(const InternalBrowserClient* client) {
  using namespace std::chrono_literals;
  if (!client) return fail(std::string(kBrowserClientNoApp));
  auto opened = client->open(InternalBrowserWindowOptions{}, 20s, 0ms);
  if (!opened) return fail(opened.error());
  return ok();
}

Module browserModule(BrowserDeps deps) {
  Module m;
  m.name = "browser";
  m.operations = {
      fn("OpenInternalBrowserWindow", [client = deps.client]() { return openInternalBrowserWindow(client.get()); }),
  };
  return m;
}

}  // namespace quorvel
