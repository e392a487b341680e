/*
 * Serves a fixed map of pages over TLS with one accepting thread and one more thread per
 * connection, and counts how often a path was asked for. The start call sets up the context, the
 * listening socket and the wake pipe before it launches the acceptor, which reads them without a
 * lock. From then on the mutex guards the counts and the list of open sockets that the workers and
 * the destructor share. Shutdown depends on order: acceptor first, then the sockets, then the
 * workers, and the context last.
 */
#include "tests/support/tls_page_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include <openssl/err.h>
#include <openssl/ssl.h>

namespace quorvel::test {

Result<std::unique_ptr<TlsPageServer>> TlsPageServer::start(const std::filesystem::path& certificate,
                                                            const std::filesystem::path& key, Pages pages) {
  // A browser that drops a connection (a refused certificate) must not end
  // the test process on the next write.
  ::signal(SIGPIPE, SIG_IGN);
  // Owned from here on, so a failure return below runs the destructor, which skips descriptors
  // still at -1 and a null context.
  std::unique_ptr<TlsPageServer> s(new TlsPageServer);
  s->pages_ = std::move(pages);
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx) return fail("SSL_CTX_new failed");
  s->ctx_ = ctx;
  if (SSL_CTX_use_certificate_chain_file(ctx, certificate.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) != 1)
    return fail("certificate or key not loaded: " + certificate.string());
  s->listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays zero, so bind takes a free one and getsockname reads it back into the same
  // struct.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (s->listenFd_ < 0 || ::bind(s->listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(s->listenFd_, 64) != 0 || ::getsockname(s->listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return fail("could not listen on loopback");
  s->port_ = ntohs(addr.sin_port);
  if (::pipe2(s->wake_, O_CLOEXEC) != 0) return fail("pipe failed");
  s->acceptor_ = std::thread([raw = s.get()] { raw->acceptLoop(); });
  return s;
}

TlsPageServer::~TlsPageServer() {
  stopping_ = true;
  if (wake_[1] >= 0) (void)!::write(wake_[1], "x", 1);
  // Once the acceptor has ended, neither list can gain an entry.
  if (acceptor_.joinable()) acceptor_.join();
  {
    std::lock_guard l(mu_);
    // Shutdown wakes a worker blocked on its socket and leaves the close to serve, which delists
    // and closes under this same lock, so no number here can belong to a newer file.
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
  }
  // Joined with the lock released, because a worker takes it to finish.
  for (auto& t : workers_)
    if (t.joinable()) t.join();
  for (int fd : {listenFd_, wake_[0], wake_[1]})
    if (fd >= 0) ::close(fd);
  if (ctx_) SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

int TlsPageServer::requests(const std::string& path) const {
  std::lock_guard l(mu_);
  auto it = counts_.find(path);
  return it == counts_.end() ? 0 : it->second;
}

void TlsPageServer::acceptLoop() {
  while (!stopping_) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) <= 0) continue;
    if (fds[1].revents) return;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::lock_guard l(mu_);
    open_.push_back(fd);
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

void TlsPageServer::serve(int fd) {
  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) == 1) {
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
      int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) break;
      head.append(buf, static_cast<std::size_t>(n));
    }
    // For "GET /a?x=1 HTTP/1.1" the spaces are at 3 and 10, giving /a?x=1, and the cut at the
    // question mark leaves /a.
    const auto first = head.find(' '), second = head.find(' ', first + 1);
    if (first != std::string::npos && second != std::string::npos) {
      std::string path = head.substr(first + 1, second - first - 1);
      path = path.substr(0, path.find('?'));
      std::string answer;
      {
        std::lock_guard l(mu_);
        ++counts_[path];
        auto page = pages_.find(path);
        const bool found = page != pages_.end();
        const std::string body = found ? page->second : "not found";
        answer = std::string(found ? "HTTP/1.1 200 OK\r\n" : "HTTP/1.1 404 Not Found\r\n") +
                 "Content-Type: text/html; charset=utf-8\r\nCache-Control: no-store\r\nConnection: close\r\n"
                 "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
      }
      std::size_t sent = 0;
      while (sent < answer.size()) {
        int n = SSL_write(ssl, answer.data() + sent, static_cast<int>(std::min<std::size_t>(answer.size() - sent, 1 << 20)));
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
      SSL_shutdown(ssl);
    }
  }
  SSL_free(ssl);
  std::lock_guard l(mu_);
  open_.erase(std::remove(open_.begin(), open_.end(), fd), open_.end());
  ::close(fd);
}

}  // namespace quorvel::test
