#pragma once
// A loopback TCP server that plays one script per connection, for peers that
// misbehave in ways no real server will (stalls, floods, malformed answers).
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quorvel::test {

class ScriptedPeer {
 public:
  explicit ScriptedPeer(int fd) : fd_(fd) {}
  // False once the client has gone.
  bool send(std::string_view bytes);
  // One line without its CR LF; empty on end of stream or after `timeoutMs`.
  std::string readLine(int timeoutMs = 10000);
  // Whether the client closed its side within the time.
  bool closedWithin(int timeoutMs);
  // The tag of a command line ("Q3 LOGIN ..." gives "Q3").
  static std::string tagOf(std::string_view line);

 private:
  int fd_;
  std::string buffer_;
};

class ScriptedTcpServer {
 public:
  using Script = std::function<void(ScriptedPeer&)>;
  explicit ScriptedTcpServer(Script script);
  ~ScriptedTcpServer();
  ScriptedTcpServer(const ScriptedTcpServer&) = delete;
  ScriptedTcpServer& operator=(const ScriptedTcpServer&) = delete;

  int port() const { return port_; }
  int connections() const { return connections_.load(); }

 private:
  Script script_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::thread acceptor_;
  std::vector<std::thread> peers_;
};

}  // namespace quorvel::test
