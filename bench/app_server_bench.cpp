// Serves a 4 KiB and a 1 MiB app file on keep-alive connections from the
// local server and from nginx on another loopback port, loads both with wrk
// at 1, 16 and 64 connections in one run, alternating the two over a few
// rounds, and prints the median requests per second and p99 latency of each
// side by side with the load average.
//   build/bench/app_server_bench [seconds] [event threads, 0: the default] [rounds]
//   build/bench/app_server_bench serve [event threads]
// The second form starts both servers, prints their process and ports, and
// serves until its input ends, for strace and perf under a load run by hand.
// nginx gets as many worker processes as the local server has event threads,
// so that both sides have the same number of cores to work on.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "base/http_engine.h"
#include "core/server/local_app_server.h"
#include "tests/support/http_test_client.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

struct Figures {
  double rps = 0;
  double p99ms = 0;
};

double toMillis(double value, const std::string& unit) {
  if (unit == "us") return value / 1000;
  if (unit == "s") return value * 1000;
  return value;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

std::string run(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  return out;
}

std::string loadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

Figures load(const std::string& url, int seconds, int connections) {
  // wrk wants at least one connection per thread.
  const int threads = std::min(4, connections);
  const std::string out =
      run(fmt::format("wrk -t{} -c{} -d{}s --latency {} 2>&1", threads, connections, seconds, url));
  Figures f;
  std::smatch m;
  if (std::regex_search(out, m, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) f.rps = std::stod(m[1]);
  if (std::regex_search(out, m, std::regex(R"(99%\s+([0-9.]+)(us|ms|s))"))) f.p99ms = toMillis(std::stod(m[1]), m[2]);
  if (f.rps == 0) std::cerr << out;
  return f;
}

bool waitForAnswer(int port, const std::string& path) {
  for (int i = 0; i < 200; ++i) {
    if (quorvel::test::rawGet(port, path).status == 200) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return false;
}

void writeFile(const fs::path& path, size_t size) {
  std::ofstream file(path, std::ios::binary);
  for (size_t i = 0; i < size; ++i) file.put(static_cast<char>('a' + i % 26));
}

void measure(int ourPort, int nginxPort, int seconds, int rounds) {
  std::cout << fmt::format("keep-alive, wrk -d{}s, medians of {} alternating rounds, load average before: {}\n",
                           seconds, rounds, loadAverage());
  std::cout << fmt::format("{:<8}{:>6}{:>14}{:>10}{:>14}{:>10}{:>8}\n", "file", "conns", "quorvel r/s", "p99 ms",
                           "nginx r/s", "p99 ms", "ratio");
  for (auto [label, path] : {std::pair<const char*, const char*>{"4 KiB", "/apps/bench/file.txt"},
                             {"1 MiB", "/apps/bench/big.bin"}}) {
    for (int connections : {1, 16, 64}) {
      const std::string ours = fmt::format("http://127.0.0.1:{}{}", ourPort, path);
      const std::string theirs = fmt::format("http://127.0.0.1:{}{}", nginxPort, path);
      // Both once briefly, so that neither is measured cold.
      load(ours, 1, connections);
      load(theirs, 1, connections);
      std::vector<double> ourRps, ourP99, theirRps, theirP99;
      for (int r = 0; r < rounds; ++r) {
        const Figures a = load(ours, seconds, connections);
        const Figures b = load(theirs, seconds, connections);
        ourRps.push_back(a.rps);
        ourP99.push_back(a.p99ms);
        theirRps.push_back(b.rps);
        theirP99.push_back(b.p99ms);
      }
      const double a = median(ourRps), b = median(theirRps);
      std::cout << fmt::format("{:<8}{:>6}{:>14.0f}{:>10.2f}{:>14.0f}{:>10.2f}{:>8.2f}\n", label, connections, a,
                               median(ourP99), b, median(theirP99), b > 0 ? a / b : 0.0);
    }
  }
  std::cout << fmt::format("load average after: {}\n", loadAverage());
}

}  // namespace

int main(int argc, char** argv) {
  const bool serveOnly = argc > 1 && std::string_view(argv[1]) == "serve";
  if (serveOnly) {
    --argc;
    ++argv;
  }
  const int seconds = !serveOnly && argc > 1 ? std::stoi(argv[1]) : 5;
  const unsigned threads = argc > 2 ? static_cast<unsigned>(std::stoul(argv[2])) : 0;
  const int rounds = argc > 3 ? std::max(1, std::stoi(argv[3])) : 3;
  const unsigned workers = threads ? threads : quorvel::defaultEventThreads();
  const fs::path root = fs::temp_directory_path() / fmt::format("quorvel-bench-{}", ::getpid());
  fs::create_directories(root / "apps" / "bench");
  fs::create_directories(root / "nginx" / "logs");
  writeFile(root / "apps" / "bench" / "file.txt", 4096);
  writeFile(root / "apps" / "bench" / "big.bin", 1 << 20);

  const int ourPort = quorvel::test::freeLoopbackPort();
  quorvel::LocalServerDeps deps;
  deps.threads = threads;
  quorvel::LocalAppServer server(std::move(deps));
  if (auto s = server.Start(root / "apps", ourPort); !s) {
    std::cerr << s.error().text() << "\n";
    return 1;
  }

  const int nginxPort = quorvel::test::freeLoopbackPort();
  {
    // tcp_nopush stays off: on reused loopback connections it stalls answers.
    std::ofstream conf(root / "nginx" / "nginx.conf");
    conf << fmt::format(
        "daemon off;\nworker_processes {3};\npid {0}/nginx.pid;\nerror_log {0}/logs/error.log;\n"
        "events {{ worker_connections 4096; }}\n"
        "http {{\n  access_log off;\n  sendfile on;\n  tcp_nodelay on;\n  keepalive_requests 1000000;\n"
        "  open_file_cache max=100;\n  default_type application/octet-stream;\n"
        "  client_body_temp_path {0}/body;\n  proxy_temp_path {0}/proxy;\n  fastcgi_temp_path {0}/fastcgi;\n"
        "  uwsgi_temp_path {0}/uwsgi;\n  scgi_temp_path {0}/scgi;\n"
        "  server {{\n    listen 127.0.0.1:{1};\n    root {2};\n  }}\n}}\n",
        (root / "nginx").string(), nginxPort, root.string(), workers);
  }
  std::string conf = (root / "nginx" / "nginx.conf").string();
  std::string prefix = (root / "nginx").string() + "/";
  std::vector<char*> args{const_cast<char*>("nginx"), const_cast<char*>("-c"), conf.data(),
                          const_cast<char*>("-p"), prefix.data(), nullptr};
  pid_t nginx = 0;
  if (posix_spawnp(&nginx, "nginx", nullptr, nullptr, args.data(), environ) != 0) {
    std::cerr << "nginx could not start\n";
    return 1;
  }
  if (!waitForAnswer(ourPort, "/apps/bench/file.txt") || !waitForAnswer(nginxPort, "/apps/bench/file.txt")) {
    std::cerr << "a server does not answer\n";
    ::kill(nginx, SIGTERM);
    return 1;
  }

  if (serveOnly) {
    std::cout << fmt::format("quorvel pid {} port {}, nginx pid {} port {} ({} workers); files /apps/bench/file.txt "
                             "and /apps/bench/big.bin; serving until the input ends\n",
                             ::getpid(), ourPort, nginx, nginxPort, workers)
              << std::flush;
    std::string line;
    while (std::getline(std::cin, line)) {
    }
  }
  if (!serveOnly) measure(ourPort, nginxPort, seconds, rounds);

  ::kill(nginx, SIGQUIT);
  ::waitpid(nginx, nullptr, 0);
  server.Close();
  fs::remove_all(root);
  return 0;
}
