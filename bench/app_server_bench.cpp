// Serves one 4 KiB app file on keep-alive connections from the local server
// and from nginx on another loopback port, loads both with wrk in one run and
// prints requests per second and p99 latency side by side.
//   build/bench/app_server_bench [seconds] [connections]
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <string>
#include <thread>

#include <fmt/core.h>

#include "core/server/local_app_server.h"
#include "tests/support/http_test_client.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

struct Figures {
  double rps = 0;
  std::string p99;
  double p99ms = 0;
};

std::string run(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  return out;
}

double toMillis(double value, const std::string& unit) {
  if (unit == "us") return value / 1000;
  if (unit == "s") return value * 1000;
  return value;
}

Figures load(const std::string& url, int seconds, int connections) {
  const std::string out =
      run(fmt::format("wrk -t4 -c{} -d{}s --latency {} 2>&1", connections, seconds, url));
  Figures f;
  std::smatch m;
  if (std::regex_search(out, m, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) f.rps = std::stod(m[1]);
  if (std::regex_search(out, m, std::regex(R"(99%\s+([0-9.]+)(us|ms|s))"))) {
    f.p99 = m[1].str() + m[2].str();
    f.p99ms = toMillis(std::stod(m[1]), m[2]);
  }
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

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::stoi(argv[1]) : 5;
  const int connections = argc > 2 ? std::stoi(argv[2]) : 64;
  const fs::path root = fs::temp_directory_path() / fmt::format("quorvel-bench-{}", ::getpid());
  fs::create_directories(root / "apps" / "bench");
  fs::create_directories(root / "nginx" / "logs");
  {
    std::ofstream file(root / "apps" / "bench" / "file.txt", std::ios::binary);
    for (int i = 0; i < 4096; ++i) file.put(static_cast<char>('a' + i % 26));
  }

  const int ourPort = quorvel::test::freeLoopbackPort();
  quorvel::LocalAppServer server;
  if (auto s = server.Start(root / "apps", ourPort); !s) {
    std::cerr << s.error().text() << "\n";
    return 1;
  }

  const int nginxPort = quorvel::test::freeLoopbackPort();
  {
    std::ofstream conf(root / "nginx" / "nginx.conf");
    conf << fmt::format(
        "daemon off;\nworker_processes auto;\npid {0}/nginx.pid;\nerror_log {0}/logs/error.log;\n"
        "events {{ worker_connections 4096; }}\n"
        "http {{\n  access_log off;\n  sendfile on;\n  tcp_nodelay on;\n  keepalive_requests 1000000;\n"
        "  default_type application/octet-stream;\n"
        "  client_body_temp_path {0}/body;\n  proxy_temp_path {0}/proxy;\n  fastcgi_temp_path {0}/fastcgi;\n"
        "  uwsgi_temp_path {0}/uwsgi;\n  scgi_temp_path {0}/scgi;\n"
        "  server {{\n    listen 127.0.0.1:{1};\n    root {2};\n  }}\n}}\n",
        (root / "nginx").string(), nginxPort, root.string());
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
  const std::string path = "/apps/bench/file.txt";
  if (!waitForAnswer(ourPort, path) || !waitForAnswer(nginxPort, path)) {
    std::cerr << "a server does not answer\n";
    ::kill(nginx, SIGTERM);
    return 1;
  }

  // Both ways once briefly, so that neither is measured cold.
  load(fmt::format("http://127.0.0.1:{}{}", ourPort, path), 1, connections);
  load(fmt::format("http://127.0.0.1:{}{}", nginxPort, path), 1, connections);
  Figures ours = load(fmt::format("http://127.0.0.1:{}{}", ourPort, path), seconds, connections);
  Figures theirs = load(fmt::format("http://127.0.0.1:{}{}", nginxPort, path), seconds, connections);

  ::kill(nginx, SIGQUIT);
  ::waitpid(nginx, nullptr, 0);
  server.Close();
  fs::remove_all(root);

  std::cout << fmt::format("4 KiB app file, keep-alive, wrk -t4 -c{} -d{}s\n", connections, seconds);
  std::cout << fmt::format("{:<14}{:>14}{:>12}\n", "server", "requests/s", "p99");
  std::cout << fmt::format("{:<14}{:>14.0f}{:>12}\n", "quorvel", ours.rps, ours.p99);
  std::cout << fmt::format("{:<14}{:>14.0f}{:>12}\n", "nginx", theirs.rps, theirs.p99);
  if (theirs.rps > 0) std::cout << fmt::format("throughput ratio quorvel/nginx: {:.2f}\n", ours.rps / theirs.rps);
  return 0;
}
