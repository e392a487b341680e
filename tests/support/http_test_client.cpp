#include "tests/support/http_test_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>

namespace quorvel::test {

std::string RawResponse::header(const std::string& lowerName) const {
  auto it = headers.find(lowerName);
  return it == headers.end() ? "" : it->second;
}

int freeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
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
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.raw.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);

  auto headEnd = out.raw.find("\r\n\r\n");
  if (headEnd == std::string::npos) return out;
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

}  // namespace quorvel::test
