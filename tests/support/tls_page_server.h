#pragma once
// Fixed pages over TLS on 127.0.0.1 and a free port, with a certificate
// and key the test gives (a test authority's, or a self-signed one), for
// the life of the object. GET only; every answer closes its connection.
#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"

namespace quorvel::test {

class TlsPageServer {
 public:
  using Pages = std::map<std::string, std::string>;  // path (no query) -> HTML

  static Result<std::unique_ptr<TlsPageServer>> start(const std::filesystem::path& certificate,
                                                      const std::filesystem::path& key, Pages pages);
  ~TlsPageServer();
  TlsPageServer(const TlsPageServer&) = delete;
  TlsPageServer& operator=(const TlsPageServer&) = delete;

  int port() const { return port_; }
  std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port_) + path; }
  // How many times a path was asked for.
  int requests(const std::string& path) const;

 private:
  TlsPageServer() = default;
  void acceptLoop();
  void serve(int fd);

  Pages pages_;
  void* ctx_ = nullptr;  // SSL_CTX
  int listenFd_ = -1, port_ = 0;
  int wake_[2] = {-1, -1};
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::vector<std::thread> workers_;
  std::vector<int> open_;
  std::map<std::string, int> counts_;
  std::atomic<bool> stopping_{false};
};

}  // namespace quorvel::test
