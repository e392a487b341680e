#pragma once
// A real `php -S` serving one app folder through the managed router, for the
// life of the object, on a free loopback port.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/http_test_client.h"
#include "tests/support/threads.h"

extern char** environ;

namespace quorvel::test {

// Starts the program (looked up in PATH when it has no "/") with the whole
// environment given, its output on /dev/null; -1 when it cannot start.
inline pid_t spawnQuiet(std::vector<std::string> args, std::vector<std::string> vars,
                        const std::filesystem::path& workdir = {}) {
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  if (!workdir.empty()) posix_spawn_file_actions_addchdir_np(&actions, workdir.c_str());
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

class PHPServer {
 public:
  // `settings`: PHP's own options, given before "-S" (the program's confinement, say).
  PHPServer(const std::filesystem::path& appFolder, std::vector<std::pair<std::string, std::string>> env = {},
            std::vector<std::string> settings = {})
      : port_(freeLoopbackPort()) {
    std::vector<std::string> args = {"php"};
    args.insert(args.end(), settings.begin(), settings.end());
    for (auto a : {std::string("-S"), "127.0.0.1:" + std::to_string(port_), std::string("-t"), appFolder.string(),
                   (appFolder / "quorvel_data_server_router.php").string()})
      args.push_back(std::move(a));
    std::vector<std::string> vars;
    for (char** e = environ; *e; ++e) vars.emplace_back(*e);
    for (auto& [k, v] : env) vars.push_back(k + "=" + v);
    pid_ = spawnQuiet(std::move(args), std::move(vars), appFolder);
    if (pid_ > 0) eventually([&] { return loopbackListening(port_); }, std::chrono::seconds(30), std::chrono::milliseconds(20));
  }
  ~PHPServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  PHPServer(const PHPServer&) = delete;
  PHPServer& operator=(const PHPServer&) = delete;

  bool running() const { return pid_ > 0 && loopbackListening(port_); }
  int port() const { return port_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

  RawResponse get(std::string_view target, std::string_view extraHeaders = "") const {
    return rawGet(port_, target, extraHeaders);
  }
  RawResponse post(std::string_view target, std::string_view json, std::string_view extraHeaders = "") const {
    return rawSend(port_, "POST", target, json, "Content-Type: application/json\r\n" + std::string(extraHeaders));
  }
  // A request with the Host header as given.
  RawResponse getWithHost(std::string_view target, std::string_view host) const {
    return rawRequest(port_, "GET " + std::string(target) + " HTTP/1.1\r\nHost: " + std::string(host) +
                                 "\r\nConnection: close\r\n\r\n");
  }

 private:
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace quorvel::test
