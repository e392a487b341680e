// A data-server app's PHP page and one of its static files, asked through the
// local server (which relays the page to the app's `php -S` and answers the
// file itself), through nginx relaying to the same `php -S`, and straight from
// the app's `php -S`, one request at a time on fresh connections, alternating
// the roads; prints the median and p90 latency of each side by side with the
// ratios and the load average. nginx gets as many worker processes as the
// local server has event threads.
//   build/bench/data_server_bench [requests per case, 400]
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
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
#include "base/http_engine.h"
#include "base/file_io.h"
#include "base/paths.h"
#include "core/catalogue/catalogue_ops.h"
#include "core/catalogue/database.h"
#include "core/catalogue/skill_catalogue.h"
#include "core/server/local_app_server.h"
#include "dataserver/module.h"
#include "tests/support/http_test_client.h"

extern char** environ;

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

// nginx relaying every request to `php -S` on `phpPort`, as a reverse proxy
// is usually set up; 0 when it could not start.
pid_t startNginx(const fs::path& folder, int port, int phpPort) {
  if (!makeDirs(folder / "logs")) return 0;
  const std::string conf = (folder / "nginx.conf").string();
  if (!writeFile(conf,
                 fmt::format("daemon off;\nworker_processes {3};\npid {0}/nginx.pid;\nerror_log {0}/logs/error.log;\n"
                             "events {{ worker_connections 1024; }}\n"
                             "http {{\n  access_log off;\n  tcp_nodelay on;\n"
                             "  client_body_temp_path {0}/body;\n  proxy_temp_path {0}/proxy;\n"
                             "  fastcgi_temp_path {0}/fastcgi;\n  uwsgi_temp_path {0}/uwsgi;\n  scgi_temp_path {0}/scgi;\n"
                             "  server {{\n    listen 127.0.0.1:{1};\n"
                             "    location / {{ proxy_pass http://127.0.0.1:{2}; proxy_set_header Host 127.0.0.1:{2}; }}\n"
                             "  }}\n}}\n",
                             folder.string(), port, phpPort, defaultEventThreads()),
                 0600))
    return 0;
  std::string c = conf, prefix = folder.string() + "/";
  std::vector<char*> args{const_cast<char*>("nginx"), const_cast<char*>("-c"), c.data(), const_cast<char*>("-p"),
                          prefix.data(), nullptr};
  pid_t pid = 0;
  if (posix_spawnp(&pid, "nginx", nullptr, nullptr, args.data(), environ) != 0) return 0;
  for (int i = 0; i < 200; ++i) {
    if (test::rawGet(port, "/site.css").status == 200) return pid;
    ::usleep(25 * 1000);
  }
  ::kill(pid, SIGQUIT);
  ::waitpid(pid, nullptr, 0);
  return 0;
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
  const int nginxPort = test::freeLoopbackPort();
  const pid_t nginx = startNginx(root / "nginx", nginxPort, php);
  if (!nginx) {
    std::cerr << "nginx could not start\n";
    return 1;
  }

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
  std::cout << fmt::format("{:<18} {:>9} {:>9} {:>9} {:>9} {:>9} {:>9} {:>10} {:>11} {:>12}\n", "p50 / p90 ms",
                           "ours", "", "nginx", "", "php -S", "", "ours/php", "nginx/php", "ours/nginx");
  for (const auto& c : cases) {
    // Every road warms first (PHP's caches, the first connections); not timed.
    for (int i = 0; i < std::min(count, 200); ++i) {
      (void)test::rawGet(server.port(), c.proxied);
      (void)test::rawGet(nginxPort, c.direct);
      (void)test::rawGet(php, c.direct);
    }
    std::vector<double> times[3];
    for (int i = 0; i < count; ++i) {
      for (int side = 0; side < 3; ++side) {
        const auto t0 = std::chrono::steady_clock::now();
        auto r = side == 0   ? test::rawGet(server.port(), c.proxied)
                 : side == 1 ? test::rawGet(nginxPort, c.direct)
                             : test::rawGet(php, c.direct);
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        if (r.status != 200) {
          std::cerr << c.name << ": status " << r.status << " on road " << side << "\n";
          return 1;
        }
        times[side].push_back(ms);
      }
    }
    const double ours = percentile(times[0], 0.5), relayed = percentile(times[1], 0.5),
                 direct = percentile(times[2], 0.5);
    std::cout << fmt::format(
        "{:<18} {:>9.3f} {:>9.3f} {:>9.3f} {:>9.3f} {:>9.3f} {:>9.3f} {:>9.2f}x {:>10.2f}x {:>11.2f}x\n", c.name, ours,
        percentile(times[0], 0.9), relayed, percentile(times[1], 0.9), direct, percentile(times[2], 0.9),
        direct > 0 ? ours / direct : 0, direct > 0 ? relayed / direct : 0, relayed > 0 ? ours / relayed : 0);
  }
  std::vector<double> own;
  for (int i = 0; i < count; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    if (test::rawGet(server.port(), "/apps/site/site.css").status != 200) return 1;
    own.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::cout << fmt::format("{:<18} {:>9.3f} {:>9.3f}   (the local server's own answer, no PHP)\n",
                           "same file, no PHP", percentile(own, 0.5), percentile(own, 0.9));
  // What the proxy asks of the data server before each request.
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) (void)made.appBaseURL("loja");
  std::cout << fmt::format("base address look-up: {:.1f} us a request\n",
                           std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count() /
                               count);
  std::cout << fmt::format("load average after: {}\n", loadAverage());
  ::kill(nginx, SIGQUIT);
  ::waitpid(nginx, nullptr, 0);
  server.Close();
  if (module.stop) module.stop("");
  executor->stop(std::chrono::seconds(2));
  fs::remove_all(root);
  return 0;
}
