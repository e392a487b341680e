#pragma once
// A TCP connection for the mail skills that can turn into TLS (from the first
// byte or after STARTTLS). Every operation runs against a deadline, so a
// server that stops answering cannot hold a job for ever.
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <sys/socket.h>

#include "base/error.h"

struct ssl_st;
struct ssl_ctx_st;

namespace quorvel {

class Executor;

using Deadline = std::chrono::steady_clock::time_point;

// Text of a deadline that passed while reading or writing.
inline constexpr std::string_view kStreamTimeout = "tempo limite de rede excedido";

// "host:port", the host in square brackets when it is an IPv6 literal.
std::string joinHostPort(std::string_view host, int port);

// The host's addresses for the port (a name, or an address in any form the
// system's resolver reads), within the deadline; a name is looked up on
// `lookups` (here when null).
Result<std::vector<sockaddr_storage>> lookupHostAddresses(std::string_view host, int port, Deadline deadline,
                                                          Executor* lookups = nullptr);

class NetStream {
 public:
  // Resolves the host and connects to the first address that answers, all
  // within the deadline. A name is looked up on `lookups` (here when null).
  static Result<std::unique_ptr<NetStream>> dial(std::string_view host, int port, Deadline deadline,
                                                 Executor* lookups = nullptr);

  ~NetStream();
  NetStream(const NetStream&) = delete;
  NetStream& operator=(const NetStream&) = delete;

  // TLS 1.2 or later; the server's certificate must chain to a trusted root
  // (the system's, or SSL_CERT_FILE / SSL_CERT_DIR) and name serverName.
  Status startTls(std::string_view serverName, Deadline deadline);
  bool encrypted() const { return ssl_ != nullptr; }

  // Some bytes (at least one); 0 when the peer closed the connection.
  Result<size_t> read(char* buffer, size_t size, Deadline deadline);
  Status write(std::string_view data, Deadline deadline);
  void close();

 private:
  NetStream(int fd, std::string address) : fd_(fd), address_(std::move(address)) {}
  Status waitFor(short events, Deadline deadline);

  int fd_ = -1;
  std::string address_;
  ssl_ctx_st* ctx_ = nullptr;
  ssl_st* ssl_ = nullptr;
};

}  // namespace quorvel
