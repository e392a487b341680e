// A data-server app's PHP page and one of its static files, asked through the
// local server (which relays the page to the app's `php -S` and answers the
// file itself) and straight from the app's `php -S`, one request at a time on
// fresh connections, alternating the two roads; prints the median and p90
// latency of each side by side with their ratio and the load average.
//   build/bench/data_server_bench [requests per case, 400]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "base/executor.h"
#include "base/file_io.h"
#include "base/paths.h"
#include "core/catalogue/catalogue_ops.h"
#include "core/catalogue/database.h"
#include "core/catalogue/skill_catalogue.h"
#include "core/server/local_app_server.h"
#include "dataserver/module.h"
#include "tests/support/http_test_client.h"

namespace fs = std::filesystem;
using namespace quorvel;

namespace {

std::string loadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::max(10, std::atoi(argv[1])) : 400;
  char pattern[] = "/tmp/quorvel-ds-bench-XXXXXX";
  if (!::mkdtemp(pattern)) return 1;
  const fs::path root = pattern;
  ::setenv("APPDATA", root.c_str(), 1);

  Database db;
  if (!db.init()) return 1;
  auto executor = std::make_shared<Executor>("bench", 4);
  DataServer made = makeDataServer({.db = [&] { return &db; }, .executor = executor});
  Module module = std::move(made.module);
  CatalogueContext ctx;
  ctx.db = &db;
  ctx.hooks = module.catalogue;
  CatalogueOperations ops(ctx);
  const int port = test::freeLoopbackPort();
  if (!ops.CreateApp("loja", "loja", "") || !SetAppSkills(db, ctx.hooks, "loja", {"data_server"}) ||
      !db.setConfig("data_server.loja", "port", std::to_string(port)) ||
      !ops.GenerateOrUpdateApp("loja", "<?php echo '<!doctype html><title>loja</title><p>' . date('c');") ||
      !writeFile(appDir("loja") / "site.css", std::string(4096, 'a'), 0644) ||
      !db.setConfig("data_server.loja", "mode", "server")) {
    std::cerr << "could not prepare the app\n";
    return 1;
  }

  LocalServerDeps deps;
  deps.serving = module.serving;
  deps.appEntries = module.appEntries;
  LocalAppServer server(std::move(deps));
  if (!server.Start(productAppsDir(), test::freeLoopbackPort())) return 1;
  // The first proxied request starts the server; it is not timed.
  if (test::rawGet(server.port(), "/apps/loja/").status != 200) {
    std::cerr << "the proxy did not answer\n";
    return 1;
  }
  const int php = port;

  struct Case {
    const char* name;
    std::string proxied, direct;
  };
  const Case cases[] = {{"PHP page", "/apps/loja/", "/"}, {"static file 4 KiB", "/apps/loja/site.css", "/site.css"}};
  // Beside them, the same file of an app without PHP, which the local server answers itself.
  if (!makeDirs(productAppsDir() / "site") ||
      !writeFile(productAppsDir() / "site" / "site.css", std::string(4096, 'a'), 0644))
    return 1;
  std::cout << fmt::format("{} requests per case, one at a time, a new connection each; load average before: {}\n",
                           count, loadAverage());
  std::cout << fmt::format("{:<18} {:>14} {:>14} {:>14} {:>14} {:>8}\n", "", "ours p50 ms", "php -S p50 ms",
                           "ours p90 ms", "php -S p90 ms", "ratio");
  for (const auto& c : cases) {
    std::vector<double> viaProxy, straight;
    for (int i = 0; i < count; ++i) {
      for (int side = 0; side < 2; ++side) {
        const auto t0 = std::chrono::steady_clock::now();
        auto r = side == 0 ? test::rawGet(server.port(), c.proxied) : test::rawGet(php, c.direct);
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        if (r.status != 200) {
          std::cerr << c.name << ": status " << r.status << "\n";
          return 1;
        }
        (side == 0 ? viaProxy : straight).push_back(ms);
      }
    }
    const double p50 = percentile(viaProxy, 0.5), d50 = percentile(straight, 0.5);
    std::cout << fmt::format("{:<18} {:>14.3f} {:>14.3f} {:>14.3f} {:>14.3f} {:>7.2f}x\n", c.name, p50, d50,
                             percentile(viaProxy, 0.9), percentile(straight, 0.9), d50 > 0 ? p50 / d50 : 0);
  }
  std::vector<double> own;
  for (int i = 0; i < count; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    if (test::rawGet(server.port(), "/apps/site/site.css").status != 200) return 1;
    own.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::cout << fmt::format("{:<18} {:>14.3f} {:>14} {:>14.3f}   (the local server's own answer, no PHP)\n",
                           "same file, no PHP", percentile(own, 0.5), "", percentile(own, 0.9));
  // What the proxy asks of the data server before each request.
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) (void)made.appBaseURL("loja");
  std::cout << fmt::format("base address look-up: {:.1f} us a request\n",
                           std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count() /
                               count);
  std::cout << fmt::format("load average after: {}\n", loadAverage());
  server.Close();
  if (module.stop) module.stop("");
  executor->stop(std::chrono::seconds(2));
  fs::remove_all(root);
  return 0;
}
