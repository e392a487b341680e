// A stand-in for a program process, for the tests of the fixed port:
//   server_helper serve <port> <apps root>   starts a LocalAppServer and prints
//                                            "serving <base>" or "shared <base>"
//                                            or "error <text>", then waits for stdin to close
//   server_helper standin <port> <version>   answers the status route with another version
//   server_helper stubborn <port> <version>  a stand-in that ignores SIGTERM
//   server_helper foreign <port>             only listens on the port
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>

#include "base/http_engine.h"
#include "core/server/local_app_server.h"

namespace {

void waitForStdinToClose() {
  std::string line;
  while (std::getline(std::cin, line)) {
  }
}

int serve(int port, const char* appsRoot) {
  quorvel::LocalAppServer server;
  auto started = server.Start(appsRoot, port);
  if (!started) {
    std::cout << "error " << started.error().text() << std::endl;
    return 1;
  }
  std::cout << (server.serving() ? "serving " : "shared ") << server.BaseURL() << std::endl;
  waitForStdinToClose();
  server.Close();
  return 0;
}

int standin(int port, const std::string& version) {
  // Listening as the program's own listener does.
  auto listener = quorvel::listenLoopback(port);
  if (!listener) {
    std::cout << "error bind" << std::endl;
    return 1;
  }
  auto engine = quorvel::HttpEngine::start(
      std::move(*listener), {}, [&](const quorvel::HttpRequest& req, quorvel::HttpAnswer& res, quorvel::HttpChannel&) {
        if (req.path != "/__quorvel__/status") {
          res.status = 404;
          return;
        }
        res.setContent("{\"app_id\":\"quorvel\",\"version\":\"" + version + "\"}\n", "application/json");
      });
  if (!engine) {
    std::cout << "error " << engine.error().text() << std::endl;
    return 1;
  }
  std::cout << "ready" << std::endl;
  for (;;) ::pause();
}

int foreign(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0) {
    std::cout << "error bind" << std::endl;
    return 1;
  }
  std::cout << "ready" << std::endl;
  waitForStdinToClose();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string mode = argv[1];
  const int port = std::stoi(argv[2]);
  if (mode == "serve" && argc >= 4) return serve(port, argv[3]);
  if (mode == "standin" && argc >= 4) return standin(port, argv[3]);
  if (mode == "stubborn" && argc >= 4) {
    ::signal(SIGTERM, SIG_IGN);
    return standin(port, argv[3]);
  }
  if (mode == "foreign") return foreign(port);
  return 2;
}
