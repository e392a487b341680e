/*
 * Plays a test's script against each client that connects. The constructor binds a free loopback
 * port and starts an acceptor thread, which gives each connection its own thread, ScriptedPeer and
 * script run. The socket is closed when the script returns, so a script ends the connection by
 * returning.
 */
#include "tests/support/scripted_tcp_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace quorvel::test {

// The kernel may take only part of the bytes, so the rest is sent in further rounds. MSG_NOSIGNAL
// turns a vanished client into an error instead of a SIGPIPE that would end the test.
bool ScriptedPeer::send(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Bytes after the newline stay in buffer_, so two lines that arrive together come back from two
// calls. The timeout applies to each wait, not to the whole line.
std::string ScriptedPeer::readLine(int timeoutMs) {
  while (true) {
    if (auto lf = buffer_.find('\n'); lf != std::string::npos) {
      std::string line = buffer_.substr(0, lf);
      buffer_.erase(0, lf + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0) return "";
    char chunk[4096];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return "";
    buffer_.append(chunk, static_cast<size_t>(n));
  }
}

// Discards what still arrives, and each arrival starts the time again.
bool ScriptedPeer::closedWithin(int timeoutMs) {
  pollfd p{fd_, POLLIN, 0};
  while (::poll(&p, 1, timeoutMs) > 0) {
    char chunk[4096];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return true;
  }
  return false;
}

std::string ScriptedPeer::tagOf(std::string_view line) { return std::string(line.substr(0, line.find(' '))); }

ScriptedTcpServer::ScriptedTcpServer(Script script) : script_(std::move(script)) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listenFd_, 16) != 0 ||
      ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return;
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] {
    // The poll wakes every 50 ms so that stopping_ is noticed without a new connection.
    while (!stopping_) {
      pollfd p{listenFd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ++connections_;
      peers_.emplace_back([this, fd] {
        ScriptedPeer peer(fd);
        script_(peer);
        ::close(fd);
      });
    }
  });
}

// The acceptor is joined first because it appends to peers_. Scripts are then waited for, so each
// one must return.
ScriptedTcpServer::~ScriptedTcpServer() {
  stopping_ = true;
  if (acceptor_.joinable()) acceptor_.join();
  for (auto& t : peers_) t.join();
  if (listenFd_ >= 0) ::close(listenFd_);
}

}  // namespace quorvel::test
