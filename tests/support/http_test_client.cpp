#include "tests/support/http_test_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <utility>

namespace quorvel::test {

std::string RawResponse::header(const std::string& lowerName) const {
  auto it = headers.find(lowerName);
  return it == headers.end() ? "" : it->second;
}

namespace {

// A receive limit makes recv fail with EINTR on any signal, even one that is
// then ignored (a child's SIGCHLD); only the limit or the peer ends a read.
ssize_t recvRetrying(int fd, char* buf, size_t size) {
  ssize_t n;
  do n = ::recv(fd, buf, size, 0);
  while (n < 0 && errno == EINTR);
  return n;
}

void parseAnswer(RawResponse& out) {
  auto headEnd = out.raw.find("\r\n\r\n");
  if (headEnd == std::string::npos) return;
  std::string head = out.raw.substr(0, headEnd);
  out.body = out.raw.substr(headEnd + 4);
  auto lineEnd = head.find("\r\n");
  std::string statusLine = head.substr(0, lineEnd);
  if (auto sp = statusLine.find(' '); sp != std::string::npos) out.status = std::atoi(statusLine.c_str() + sp + 1);
  size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
  while (pos < head.size()) {
    auto end = head.find("\r\n", pos);
    if (end == std::string::npos) end = head.size();
    std::string line = head.substr(pos, end - pos);
    if (auto colon = line.find(':'); colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      out.headers.emplace(name, value);
    }
    pos = end + 2;
  }
  // Chunked answers are joined for the tests' convenience.
  if (out.header("transfer-encoding") == "chunked") {
    std::string joined;
    size_t p = 0;
    while (p < out.body.size()) {
      auto crlf = out.body.find("\r\n", p);
      if (crlf == std::string::npos) break;
      size_t size = std::strtoul(out.body.substr(p, crlf - p).c_str(), nullptr, 16);
      if (size == 0) break;
      joined += out.body.substr(crlf + 2, size);
      p = crlf + 2 + size + 2;
    }
    out.body = joined;
  }
}

// How long the first answer in `raw` is, or npos while it is not all there.
size_t answerLength(const std::string& raw) {
  auto headEnd = raw.find("\r\n\r\n");
  if (headEnd == std::string::npos) return std::string::npos;
  RawResponse head;
  head.raw = raw.substr(0, headEnd + 4);
  parseAnswer(head);
  const size_t bodyStart = headEnd + 4;
  if (head.status == 304 || head.status == 204 || (head.status >= 100 && head.status < 200)) return bodyStart;
  if (head.header("transfer-encoding") == "chunked") {
    size_t p = bodyStart;
    for (;;) {
      auto crlf = raw.find("\r\n", p);
      if (crlf == std::string::npos) return std::string::npos;
      size_t size = std::strtoul(raw.substr(p, crlf - p).c_str(), nullptr, 16);
      if (size == 0) {
        auto end = raw.find("\r\n", crlf + 2);  // no trailers are sent
        return end == std::string::npos ? std::string::npos : end + 2;
      }
      p = crlf + 2 + size + 2;
      if (p > raw.size()) return std::string::npos;
    }
  }
  const std::string length = head.header("content-length");
  if (length.empty()) return std::string::npos;  // until the close
  const size_t total = bodyStart + std::strtoul(length.c_str(), nullptr, 10);
  return raw.size() >= total ? total : std::string::npos;
}

}  // namespace

namespace {

bool bindLoopback(int fd, int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

int ephemeralLow() {
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 0;
  return range >> low && low > 1024 ? low : 32768;
}

// The tests running at once all pick from the same range, and a port picked
// may be bound only seconds later (by a program that starts, its web host's
// inspector). Each port is claimed by an abstract socket named after it, which
// no other test process can bind while this one lives and which goes with the
// process, leaving no file. The end-to-end tests' helper claims by the same
// name, padded the same way.
bool claimForThisProcess(int port) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return true;  // nothing to claim with: the bind check alone
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string name = "quorvel-test-port-" + std::to_string(port);
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return false;
  }
  return true;  // kept open until the process ends
}

}  // namespace

// A port below the kernel's ephemeral range: a port the kernel handed out could be
// handed out again as the local end of any outgoing connection before the server
// under test binds it.
int freeLoopbackPort() {
  static std::mutex mu;
  static std::mt19937 pick{std::random_device{}()};
  static std::set<int> given;  // never the same port twice in one test process
  std::lock_guard lock(mu);
  const int high = ephemeralLow();
  std::uniform_int_distribution<int> ports(std::max(1024, high - 12000), high - 1);
  for (int i = 0; i < 64; ++i) {
    const int port = ports(pick);
    if (given.contains(port) || !claimForThisProcess(port)) continue;
    given.insert(port);
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const bool free = bindLoopback(fd, port);
    ::close(fd);
    if (free) return port;
  }
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  bindLoopback(fd, 0);
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

int connectLoopback(int port, int receiveSeconds) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{receiveSeconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool loopbackListening(int port) {
  int fd = connectLoopback(port);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

RawResponse rawRequest(int port, std::string_view request) {
  RawResponse out;
  int fd = connectLoopback(port);
  if (fd < 0) return out;
  for (size_t sent = 0; sent < request.size();) {
    ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  char buf[65536];
  for (;;) {
    ssize_t n = recvRetrying(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.raw.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);

  parseAnswer(out);
  return out;
}

RawResponse rawGet(int port, std::string_view target, std::string_view extraHeaders) {
  std::string req = "GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nConnection: close\r\n" + std::string(extraHeaders) + "\r\n";
  return rawRequest(port, req);
}

RawResponse rawSend(int port, std::string_view method, std::string_view target, std::string_view body,
                    std::string_view extraHeaders) {
  std::string req = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                    std::to_string(port) + "\r\nConnection: close\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n" + std::string(extraHeaders) + "\r\n" + std::string(body);
  return rawRequest(port, req);
}


RawConnection::RawConnection(int port, int receiveSeconds) : fd_(connectLoopback(port, receiveSeconds)) {}

RawConnection::~RawConnection() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawConnection::send(std::string_view bytes) {
  for (size_t sent = 0; sent < bytes.size();) {
    ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

RawResponse RawConnection::next() {
  char buf[65536];
  for (;;) {
    if (size_t length = answerLength(pending_); length != std::string::npos) {
      RawResponse out;
      out.raw = pending_.substr(0, length);
      pending_.erase(0, length);
      parseAnswer(out);
      return out;
    }
    ssize_t n = recvRetrying(fd_, buf, sizeof buf);
    if (n <= 0) {
      RawResponse out;
      out.raw = std::move(pending_);
      pending_.clear();
      // An answer delimited by the close.
      if (n == 0 && out.raw.find("\r\n\r\n") != std::string::npos) parseAnswer(out);
      return out;
    }
    pending_.append(buf, static_cast<size_t>(n));
  }
}

bool RawConnection::closesWithin(int milliseconds) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  char buf[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    ssize_t n = recvRetrying(fd_, buf, sizeof buf);
    if (n <= 0) return true;
    pending_.append(buf, static_cast<size_t>(n));
  }
}

std::string RawConnection::rest() {
  char buf[65536];
  for (;;) {
    ssize_t n = recvRetrying(fd_, buf, sizeof buf);
    if (n <= 0) break;
    pending_.append(buf, static_cast<size_t>(n));
  }
  return std::exchange(pending_, std::string());
}

}  // namespace quorvel::test
