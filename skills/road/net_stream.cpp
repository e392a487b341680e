/*
 * Opens a TCP connection to a host, can turn it into TLS, and moves bytes over it. The socket is
 * non-blocking: an operation is tried first, and only when it would block does the code poll for
 * the time left and try again. Deadlines are points in time, so the retries of one call share one
 * budget. The order of use is dial, startTls if wanted, then read and write; after close these
 * calls fail. Name lookups run apart from the connection and hand over their result through a
 * shared Lookup.
 */
#include "skills/road/net_stream.h"

#include <arpa/inet.h>
#include <fmt/core.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "base/executor.h"

namespace quorvel {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Goes no lower than 0, because poll takes a negative timeout as "wait for ever"; 0 makes it look
// once and return. The upper cap keeps the cast to int in range.
int millisLeft(Deadline deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
  if (left <= 0) return 0;
  return left > 1'000'000 ? 1'000'000 : static_cast<int>(left);
}

// Reports the oldest error in this thread's OpenSSL queue and drops the rest, so that they are not
// blamed on a later call.
std::string lastSslError() {
  unsigned long code = ERR_get_error();
  if (code == 0) return "erro desconhecido";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  ERR_clear_error();
  return text;
}

// getaddrinfo cannot be bounded, so a name is looked up on the executor, on a
// worker that may outlive a caller who stopped waiting. Without an executor,
// and for address literals, which need no lookup, it runs here.
struct Lookup {
  std::mutex mu;
  std::condition_variable done;
  bool finished = false;
  int status = 0;
  // Owned by the Lookup and freed with its last holder, so the entries may be used only while a
  // shared pointer to it is held.
  addrinfo* list = nullptr;
  ~Lookup() {
    if (list) freeaddrinfo(list);
  }
};

void runLookup(Lookup& lookup, const std::string& host, const std::string& service, int flags) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = flags;
  addrinfo* list = nullptr;
  // Runs without the lock, so a waiting caller can still give up at its deadline while the lookup
  // goes on.
  int status = getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
  std::lock_guard lock(lookup.mu);
  lookup.status = status;
  lookup.list = list;
  lookup.finished = true;
  lookup.done.notify_all();
}

bool isIPLiteral(const std::string& host);

Result<std::shared_ptr<Lookup>> resolve(const std::string& host, int port, Deadline deadline, Executor* executor) {
  auto lookup = std::make_shared<Lookup>();
  const std::string service = std::to_string(port);
  if (isIPLiteral(host) || !executor) {
    runLookup(*lookup, host, service, isIPLiteral(host) ? AI_NUMERICHOST : 0);
  } else if (!executor->post([lookup, host, service] { runLookup(*lookup, host, service, 0); })) {
    // The job holds its own share of the Lookup and copies of the strings, since the caller may be
    // gone when it runs. A refused job would never set finished, so it is reported here instead of
    // waited for.
    return fail(fmt::format("não foi possível resolver o nome {}: o Quorvel está sendo encerrado", host), ErrorKind::Closed);
  }

  std::unique_lock lock(lookup->mu);
  // The condition is tested before the clock, so a lookup that ran on this thread passes at once,
  // even when it used up the deadline.
  if (!lookup->done.wait_until(lock, deadline, [&] { return lookup->finished; }))
    return fail(fmt::format("não foi possível resolver o nome {}: {}", host, kStreamTimeout), ErrorKind::Timeout);
  if (lookup->status != 0) return fail(fmt::format("não foi possível resolver o nome {}: {}", host, gai_strerror(lookup->status)));
  // After finished is set the worker writes nothing more, so callers read the list without taking
  // mu.
  return lookup;
}

bool isIPLiteral(const std::string& host) {
  unsigned char buf[sizeof(in6_addr)];
  // Stricter than the system's resolver: a bracketed IPv6 address or a shortened IPv4 form is no
  // literal here and goes through the lookup as a name.
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// OpenSSL writes to the socket with write(2); a peer that has gone away must
// give EPIPE to this thread, not a SIGPIPE that ends the program.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    sigpending(&pending_);
    // A SIGPIPE already pending came from elsewhere and must still be delivered, so the destructor
    // takes one away only if there was none at this point.
    wasPending_ = sigismember(&pending_, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe, &old_);
  }
  ~SigpipeGuard() {
    if (!wasPending_) {
      sigset_t pipe, now;
      sigemptyset(&pipe);
      sigaddset(&pipe, SIGPIPE);
      sigpending(&now);
      // A SIGPIPE raised under the guard has to be taken out before the old mask returns, or it
      // would be delivered the moment it is unblocked. The zero timeout keeps sigtimedwait from
      // waiting.
      if (sigismember(&now, SIGPIPE) == 1) {
        timespec zero{};
        sigtimedwait(&pipe, nullptr, &zero);
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 private:
  sigset_t old_{};
  sigset_t pending_{};
  bool wasPending_ = false;
};

}  // namespace

// Takes the host without brackets: "::1" and 25 give "[::1]:25". A colon is what tells an IPv6
// literal from a name.
std::string joinHostPort(std::string_view host, int port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

Result<std::vector<sockaddr_storage>> lookupHostAddresses(std::string_view host, int port, Deadline deadline,
                                                          Executor* lookups) {
  auto lookup = resolve(std::string(host), port, deadline, lookups);
  if (!lookup) return fail(lookup.error());
  // The addresses are copied because the resolver's list is freed with the Lookup when this
  // function returns.
  std::vector<sockaddr_storage> out;
  for (addrinfo* ai = (*lookup)->list; ai; ai = ai->ai_next) {
    if (ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
    sockaddr_storage one{};
    std::memcpy(&one, ai->ai_addr, ai->ai_addrlen);
    out.push_back(one);
  }
  return out;
}

Result<std::unique_ptr<NetStream>> NetStream::dial(std::string_view hostText, int port, Deadline deadline,
                                                   Executor* lookups) {
  std::string host(hostText);
  std::string address = joinHostPort(host, port);
  auto lookup = resolve(host, port, deadline, lookups);
  if (!lookup) return fail(lookup.error());

  std::string lastError = "nenhum endereço encontrado";
  for (addrinfo* ai = (*lookup)->list; ai; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      lastError = std::strerror(errno);
      continue;
    }
    int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (rc != 0 && errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      int n;
      do n = ::poll(&p, 1, millisLeft(deadline));
      while (n < 0 && errno == EINTR);
      // All addresses share the deadline. One that refuses lets the loop go on to the next, but
      // one that stays silent uses up the time left and ends the dial.
      if (n == 0) {
        ::close(fd);
        return fail(fmt::format("não foi possível conectar a {}: {}", address, kStreamTimeout), ErrorKind::Timeout);
      }
      // A writable socket only means that the attempt is over; SO_ERROR tells whether it
      // succeeded. The result goes back into errno so that the code below treats both ways of
      // connecting alike.
      int soError = 0;
      socklen_t len = sizeof soError;
      if (n < 0)
        soError = errno;
      else if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &len) != 0)
        soError = errno;
      rc = soError == 0 ? 0 : -1;
      errno = soError;
    }
    if (rc == 0) return std::unique_ptr<NetStream>(new NetStream(fd, address));
    lastError = std::strerror(errno);
    ::close(fd);
    if (millisLeft(deadline) == 0) return fail(fmt::format("não foi possível conectar a {}: {}", address, kStreamTimeout), ErrorKind::Timeout);
  }
  return fail(fmt::format("não foi possível conectar a {}: {}", address, lastError));
}

NetStream::~NetStream() { close(); }

// TLS goes first because its closing message is written to the socket, which SSL_free leaves open.
// Each handle is cleared once released, so a second call, such as the destructor's, does nothing.
void NetStream::close() {
  if (ssl_) {
    SigpipeGuard guard;
    SSL_shutdown(ssl_);  // one try: the socket is non-blocking and nobody waits for the answer
    SSL_free(ssl_);
    ssl_ = nullptr;
    ERR_clear_error();
  }
  if (ctx_) {
    SSL_CTX_free(ctx_);
    ctx_ = nullptr;
  }
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

// An error or hang-up on the socket also ends the poll with success; the read or write tried next
// then reports the actual cause. After a signal the time left is worked out afresh.
Status NetStream::waitFor(short events, Deadline deadline) {
  pollfd p{fd_, events, 0};
  int n;
  do n = ::poll(&p, 1, millisLeft(deadline));
  while (n < 0 && errno == EINTR);
  if (n == 0) return fail(std::string(kStreamTimeout), ErrorKind::Timeout);
  if (n < 0) return fail(std::strerror(errno));
  return ok();
}

Status NetStream::startTls(std::string_view serverNameText, Deadline deadline) {
  if (fd_ < 0) return fail("conexão fechada");
  if (ssl_) return fail("tls: a conexão já é criptografada");
  std::string serverName(serverNameText);
  ERR_clear_error();
  ctx_ = SSL_CTX_new(TLS_client_method());
  if (!ctx_) return fail("tls: " + lastSslError());
  SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
  SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
  if (SSL_CTX_set_default_verify_paths(ctx_) != 1) return fail("tls: " + lastSslError());

  ssl_ = SSL_new(ctx_);
  if (!ssl_) return fail("tls: " + lastSslError());
  SSL_set_fd(ssl_, fd_);
  // The server name extension carries names only, so an IP literal is not sent in it and is
  // matched against the addresses in the certificate instead.
  if (isIPLiteral(serverName)) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), serverName.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl_, serverName.c_str());
    SSL_set_hostflags(ssl_, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    SSL_set1_host(ssl_, serverName.c_str());
  }

  SigpipeGuard guard;
  while (true) {
    int rc = SSL_connect(ssl_);
    if (rc == 1) return ok();
    int why = SSL_get_error(ssl_, rc);
    if (why == SSL_ERROR_WANT_READ || why == SSL_ERROR_WANT_WRITE) {
      auto waited = waitFor(why == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline);
      if (!waited) return fail(waited.error().wrap("tls handshake"));
      continue;
    }
    // A certificate that failed verification is reported first, since its reason says more than
    // the general handshake error in the queue.
    long verify = SSL_get_verify_result(ssl_);
    std::string text = verify != X509_V_OK
                           ? fmt::format("tls: falha ao verificar o certificado de {}: {}", serverName,
                                         X509_verify_cert_error_string(verify))
                       : why == SSL_ERROR_SYSCALL && ERR_peek_error() == 0
                           ? "tls: conexão encerrada pelo servidor durante o handshake"
                           : "tls: " + lastSslError();
    ERR_clear_error();
    // A failed handshake leaves ssl_ set, so the stream can be neither retried nor used in plain
    // text; all that is left is to close it.
    return fail(text);
  }
}

// size must be at least 1: a plain read into an empty buffer returns 0, which callers take for the
// end of the connection.
Result<size_t> NetStream::read(char* buffer, size_t size, Deadline deadline) {
  if (fd_ < 0) return fail("conexão fechada");
  while (true) {
    // Reading comes before polling because OpenSSL may already hold decrypted bytes that a poll of
    // the socket would not show. It also means that data at hand is returned even after the
    // deadline.
    if (ssl_) {
      ERR_clear_error();
      int rc = SSL_read(ssl_, buffer, static_cast<int>(size));
      if (rc > 0) return static_cast<size_t>(rc);
      int why = SSL_get_error(ssl_, rc);
      if (why == SSL_ERROR_ZERO_RETURN) return size_t{0};
      // A TLS read may need to write and a TLS write to read, so the wait follows what OpenSSL
      // asks for.
      if (why == SSL_ERROR_WANT_READ || why == SSL_ERROR_WANT_WRITE) {
        auto waited = waitFor(why == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline);
        if (!waited) return fail(waited.error());
        continue;
      }
      if (why == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) return size_t{0};
      return fail("tls: " + lastSslError());
    }
    ssize_t n = ::recv(fd_, buffer, size, 0);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return fail(std::strerror(errno));
    auto waited = waitFor(POLLIN, deadline);
    if (!waited) return fail(waited.error());
  }
}

// Success means that all the data was handed to the system, not that the peer has it. On failure a
// part may already have been sent, so repeating the whole text could send that part twice.
Status NetStream::write(std::string_view data, Deadline deadline) {
  if (fd_ < 0) return fail("conexão fechada");
  SigpipeGuard guard;
  while (!data.empty()) {
    if (ssl_) {
      ERR_clear_error();
      // A write that would block must be retried with the same bytes and length. data changes only
      // after progress, so the next round passes the same arguments; the 1 MiB limit also keeps
      // the length within int.
      int rc = SSL_write(ssl_, data.data(), static_cast<int>(std::min<size_t>(data.size(), 1 << 20)));
      if (rc > 0) {
        data.remove_prefix(static_cast<size_t>(rc));
        continue;
      }
      int why = SSL_get_error(ssl_, rc);
      if (why == SSL_ERROR_WANT_READ || why == SSL_ERROR_WANT_WRITE) {
        auto waited = waitFor(why == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline);
        if (!waited) return fail(waited.error());
        continue;
      }
      if (why == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) return fail(std::strerror(errno ? errno : EPIPE));
      return fail("tls: " + lastSslError());
    }
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n >= 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return fail(std::strerror(errno));
    auto waited = waitFor(POLLOUT, deadline);
    if (!waited) return fail(waited.error());
  }
  return ok();
}

}  // namespace quorvel
