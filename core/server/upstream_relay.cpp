#include "core/server/upstream_relay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <optional>
#include <vector>

#include "base/ascii.h"
#include "base/executor.h"
#include "base/identifier.h"

namespace quorvel {
namespace {

using Clock = std::chrono::steady_clock;

// The server is on this computer: it takes the connection at once or not at all.
constexpr auto kConnectLimit = std::chrono::seconds(10);
// A page may take its time, but not stall forever.
constexpr int kStallMillis = 600 * 1000;
constexpr size_t kHeadLimit = 256 * 1024;
constexpr size_t kReadSize = 64 * 1024;
// A small answer that is all in at once goes out whole, with its length,
// rather than as a stream; one still coming after this wait is streamed.
constexpr auto kWholeWait = std::chrono::milliseconds(2);
constexpr size_t kWholeLimit = 256 * 1024;

// The causes as the proxy has always named them.
enum class Failure { Connection, ConnectionTimeout, Write, Read, Compression, Unknown };

std::string_view failureName(Failure f) {
  switch (f) {
    case Failure::Connection: return "Connection";
    case Failure::ConnectionTimeout: return "ConnectionTimeout";
    case Failure::Write: return "Write";
    case Failure::Read: return "Read";
    case Failure::Compression: return "Compression";
    case Failure::Unknown: break;
  }
  return "Unknown";
}

bool isHopByHop(std::string_view name) {
  const std::string n = lowerASCII(name);
  return n == "connection" || n == "keep-alive" || n == "proxy-connection" || n == "proxy-authenticate" ||
         n == "proxy-authorization" || n == "te" || n == "trailer" || n == "transfer-encoding" || n == "upgrade" ||
         n == "content-length";
}

struct Target {
  std::string host, port, path;
};

// "http://host:port/path?query"; anything else is refused before a byte goes out.
std::optional<Target> parseTarget(std::string_view url) {
  constexpr std::string_view scheme = "http://";
  if (!url.starts_with(scheme)) return std::nullopt;
  url.remove_prefix(scheme.size());
  const auto slash = url.find('/');
  const std::string_view authority = url.substr(0, slash);
  const auto colon = authority.rfind(':');
  if (authority.empty() || colon == std::string_view::npos || colon == 0 || colon + 1 == authority.size())
    return std::nullopt;
  Target t{std::string(authority.substr(0, colon)), std::string(authority.substr(colon + 1)),
           slash == std::string_view::npos ? std::string("/") : std::string(url.substr(slash))};
  if (t.host.size() > 2 && t.host.front() == '[' && t.host.back() == ']') t.host = t.host.substr(1, t.host.size() - 2);
  return t;
}

// Closing a loopback connection delivers its end to the other side within
// the call (some 20 us): an answer that is all in goes out first, and a
// worker of its own closes the connection behind it.
class LaterCloser {
 public:
  static void close(int fd) {
    // One warm worker of the program's pool kind; it lives as long as the
    // process, so a close posted at the end still happens.
    static Executor* closer = new Executor("relay-close", 1, 1);
    if (!closer->post([fd] { ::close(fd); })) ::close(fd);
  }
};

class Socket {
 public:
  ~Socket() {
    if (fd_ < 0) return;
    if (closeLater_) LaterCloser::close(fd_);
    else ::close(fd_);
  }
  int fd() const { return fd_; }
  // Once the answer is all in, the connection is closed off its way.
  void closeLater() { closeLater_ = true; }

  std::optional<Failure> connect(const Target& t) {
    // The usual case, a loopback address as digits, needs no resolver.
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    int port = 0;
    if (::inet_pton(AF_INET, t.host.c_str(), &v4.sin_addr) == 1 &&
        std::from_chars(t.port.data(), t.port.data() + t.port.size(), port).ec == std::errc() && port > 0 &&
        port < 65536) {
      v4.sin_port = htons(static_cast<uint16_t>(port));
      addrinfo one{};
      one.ai_family = AF_INET;
      one.ai_socktype = SOCK_STREAM;
      one.ai_addr = reinterpret_cast<sockaddr*>(&v4);
      one.ai_addrlen = sizeof v4;
      return connectTo(&one);
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    if (::getaddrinfo(t.host.c_str(), t.port.c_str(), &hints, &list) != 0 || !list) return Failure::Connection;
    auto failure = connectTo(list);
    ::freeaddrinfo(list);
    return failure;
  }

  std::optional<Failure> connectTo(const addrinfo* list) {
    const auto deadline = Clock::now() + kConnectLimit;
    Failure last = Failure::Connection;
    for (const addrinfo* a = list; a; a = a->ai_next) {
      const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
      if (fd < 0) continue;
      if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0 || (errno == EINPROGRESS && waitConnected(fd, deadline, last))) {
        fd_ = fd;
        break;
      }
      ::close(fd);
    }
    if (fd_ < 0) return last;
    const int one = 1;
    (void)::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return std::nullopt;
  }

  bool sendAll(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n > 0) {
        data.remove_prefix(static_cast<size_t>(n));
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (!waitFor(POLLOUT)) return false;
      } else {
        return false;
      }
    }
    return true;
  }

  // Until cleared, a read waits no later than `until` (then timedOut() holds).
  void waitNoLaterThan(std::optional<Clock::time_point> until) {
    until_ = until;
    timedOut_ = false;
  }
  bool timedOut() const { return timedOut_; }

  // Bytes read, 0 at the end, -1 on a failure or a stall.
  ssize_t read(char* buf, size_t size) {
    for (;;) {
      const ssize_t n = ::recv(fd_, buf, size, 0);
      if (n >= 0) return n;
      if (errno == EINTR) continue;
      if ((errno != EAGAIN && errno != EWOULDBLOCK) || !waitFor(POLLIN)) return -1;
    }
  }

 private:
  static bool waitConnected(int fd, Clock::time_point deadline, Failure& why) {
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) {
        why = Failure::ConnectionTimeout;
        return false;
      }
      pollfd p{fd, POLLOUT, 0};
      const int r = ::poll(&p, 1, static_cast<int>(left));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) continue;
      int error = 0;
      socklen_t len = sizeof error;
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0 || error != 0) {
        why = Failure::Connection;
        return false;
      }
      return true;
    }
  }

  bool waitFor(short events) {
    for (;;) {
      int limit = kStallMillis;
      if (until_) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*until_ - Clock::now()).count();
        limit = static_cast<int>(std::clamp<long long>(left, 0, kStallMillis));
      }
      pollfd p{fd_, events, 0};
      const int r = ::poll(&p, 1, limit);
      if (r < 0 && errno == EINTR) continue;
      if (r == 0 && until_) timedOut_ = true;
      return r > 0;
    }
  }

  int fd_ = -1;
  bool closeLater_ = false;
  std::optional<Clock::time_point> until_;
  bool timedOut_ = false;
};

// Undoes gzip or zlib-wrapped deflate, piece by piece.
class Inflater {
 public:
  Inflater() { ok_ = ::inflateInit2(&z_, 15 + 32) == Z_OK; }
  ~Inflater() {
    if (ok_) ::inflateEnd(&z_);
  }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  // Whether what was fed is a whole coded body (or none at all): a stream
  // that stops short of its end is a body cut short.
  bool whole() const { return done_ || !fed_; }

  // False on bytes that are not what the coding says.
  bool feed(std::string_view in, std::string& out) {
    if (!ok_) return false;
    fed_ = fed_ || !in.empty();
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z_.avail_in = static_cast<uInt>(in.size());
    char buf[16 * 1024];
    while (z_.avail_in > 0 && !done_) {
      z_.next_out = reinterpret_cast<Bytef*>(buf);
      z_.avail_out = sizeof buf;
      const int r = ::inflate(&z_, Z_NO_FLUSH);
      if (r != Z_OK && r != Z_STREAM_END && r != Z_BUF_ERROR) return false;
      out.append(buf, sizeof buf - z_.avail_out);
      if (r == Z_STREAM_END) done_ = true;
      if (r == Z_BUF_ERROR && z_.avail_out != 0) break;
    }
    return true;
  }

 private:
  z_stream z_{};
  bool ok_ = false;
  bool done_ = false;
  bool fed_ = false;
};

// The answer's bytes as they come from the socket: the head, then the body
// however it is framed.
class AnswerReader {
 public:
  explicit AnswerReader(Socket& s) : socket_(s) {}

  // The final head (interim ones such as 100 Continue are passed over).
  std::optional<Failure> readHead(int& status, HttpHeaders& headers) {
    for (;;) {
      size_t end = std::string::npos, skip = 0;
      while ((end = headEnd(skip)) == std::string::npos) {
        if (buffer_.size() > kHeadLimit || !fill()) return Failure::Read;
      }
      std::string_view head(buffer_.data(), end);
      status = 0;
      headers = HttpHeaders();
      bool first = true;
      while (!head.empty()) {
        const auto nl = head.find('\n');
        std::string_view line = head.substr(0, nl);
        head = nl == std::string_view::npos ? std::string_view() : head.substr(nl + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (first) {
          first = false;
          const auto space = line.find(' ');
          if (!line.starts_with("HTTP/") || space == std::string_view::npos) return Failure::Read;
          const auto code = line.substr(space + 1, 3);
          if (std::from_chars(code.data(), code.data() + code.size(), status).ec != std::errc()) return Failure::Read;
        } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
          headers.add(std::string(trimSpace(line.substr(0, colon))), std::string(trimSpace(line.substr(colon + 1))));
        }
      }
      buffer_.erase(0, end + skip);
      if (status >= 200 || status == 101) return std::nullopt;
    }
  }

  // Some of the body into `out`; false once it is all in (or on a failure).
  enum class Step { More, Done, Failed };

  Step untilClose(std::string& out) {
    if (!buffer_.empty()) {
      out.swap(buffer_);
      buffer_.clear();
      return Step::More;
    }
    const ssize_t n = socket_.read(chunk_, sizeof chunk_);
    if (n < 0) return Step::Failed;
    out.assign(chunk_, static_cast<size_t>(n));
    return n == 0 ? Step::Done : Step::More;
  }

  Step sized(uint64_t& left, std::string& out) {
    if (left == 0) return Step::Done;
    if (buffer_.empty() && !fill()) return Step::Failed;
    const size_t n = static_cast<size_t>(std::min<uint64_t>(left, buffer_.size()));
    out.assign(buffer_, 0, n);
    buffer_.erase(0, n);
    left -= n;
    return Step::More;
  }

  Step chunked(std::string& out) {
    if (chunkLeft_ == 0) {
      if (ended_) return Step::Done;
      if (!inChunks_) {
        inChunks_ = true;
      } else if (!takeLine()) {  // the line end after the chunk's data
        return Step::Failed;
      }
      auto line = takeLine();
      if (!line) return Step::Failed;
      const std::string_view size = trimSpace(std::string_view(*line).substr(0, line->find(';')));
      if (size.empty() || std::from_chars(size.data(), size.data() + size.size(), chunkLeft_, 16).ec != std::errc())
        return Step::Failed;
      if (chunkLeft_ == 0) {
        // The trailer, up to its empty line.
        for (;;) {
          auto trailer = takeLine();
          if (!trailer) return Step::Failed;
          if (trailer->empty()) break;
        }
        ended_ = true;
        return Step::Done;
      }
    }
    return sized(chunkLeft_, out) == Step::More ? Step::More : Step::Failed;
  }

 private:
  bool fill() {
    const ssize_t n = socket_.read(chunk_, sizeof chunk_);
    if (n > 0) buffer_.append(chunk_, static_cast<size_t>(n));
    return n > 0;
  }

  size_t headEnd(size_t& skip) const {
    const auto crlf = buffer_.find("\r\n\r\n"), lf = buffer_.find("\n\n");
    if (crlf != std::string::npos && (lf == std::string::npos || crlf < lf)) {
      skip = 4;
      return crlf;
    }
    skip = 2;
    return lf;
  }

  std::optional<std::string> takeLine() {
    size_t nl;
    while ((nl = buffer_.find('\n')) == std::string::npos) {
      if (buffer_.size() > kHeadLimit || !fill()) return std::nullopt;
    }
    std::string line = buffer_.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    buffer_.erase(0, nl + 1);
    return line;
  }

  Socket& socket_;
  std::string buffer_;
  // Read into here: a string grown for a read would be zeroed first.
  char chunk_[kReadSize];
  uint64_t chunkLeft_ = 0;
  bool inChunks_ = false;
  bool ended_ = false;
};

std::string requestHead(const UpstreamRequest& up, std::string_view method, const Target& t) {
  std::string head;
  head.reserve(512);
  head.append(method).append(" ").append(t.path).append(" HTTP/1.1\r\n");
  for (const auto& [name, value] : up.headers) {
    head.append(name).append(":");
    if (!value.empty()) head.append(" ").append(value);
    head.append("\r\n");
  }
  if (up.decodeAnswer) head.append("Accept-Encoding: gzip, deflate\r\n");
  if (!up.body.empty() || method == "POST" || method == "PUT" || method == "PATCH")
    head.append("Content-Length: ").append(std::to_string(up.body.size())).append("\r\n");
  // One request a connection: the answer's end is the connection's.
  head.append("Connection: close\r\n\r\n");
  return head;
}

}  // namespace

void relayUpstream(HttpExchange& ex, const UpstreamRequest& up, std::string_view failurePrefix) {
  auto failed = [&](Failure f) { answerText(ex.res, 502, std::string(failurePrefix) + std::string(failureName(f))); };
  const std::string& method = ex.req.method;
  auto target = parseTarget(up.url);
  if (!target) return failed(Failure::Unknown);

  Socket socket;
  if (auto f = socket.connect(*target)) return failed(*f);
  const std::string head = requestHead(up, method, *target);
  // A server that answers before taking the whole body still has its answer read.
  bool sent = up.body.size() <= kReadSize ? socket.sendAll(head + std::string(up.body))
                                          : socket.sendAll(head) && socket.sendAll(up.body);

  AnswerReader reader(socket);
  int status = 0;
  HttpHeaders headers;
  if (auto f = reader.readHead(status, headers)) return failed(sent ? *f : Failure::Write);

  const std::string coding = lowerASCII(trimSpace(headers.get("Content-Encoding")));
  const bool decode = up.decodeAnswer && !coding.empty() && coding != "identity";
  if (decode && coding != "gzip" && coding != "x-gzip" && coding != "deflate") return failed(Failure::Compression);

  HttpAnswer& res = ex.res;
  res.status = status;
  for (const auto& [name, value] : headers) {
    if (isHopByHop(name)) continue;
    // A body decoded here no longer has the coding its header names.
    if (decode && lowerASCII(name) == "content-encoding") continue;
    res.addHeader(name, value);
  }
  if (method == "HEAD" || status == 204 || status == 304 || (status >= 100 && status < 200)) {
    ex.beginStream();
    return;
  }

  enum class Framing { Close, Sized, Chunked } framing = Framing::Close;
  uint64_t left = 0;
  if (lowerASCII(headers.get("Transfer-Encoding")).find("chunked") != std::string::npos) {
    framing = Framing::Chunked;
  } else if (headers.has("Content-Length")) {
    const std::string_view length = trimSpace(headers.get("Content-Length"));
    if (std::from_chars(length.data(), length.data() + length.size(), left).ec != std::errc()) {
      if (auto* stream = ex.beginStream()) stream->fail();
      return;
    }
    framing = Framing::Sized;
  }

  std::optional<Inflater> inflater;
  if (decode) inflater.emplace();
  std::string piece, plain;
  enum class Got { Piece, End, Failed, NotYet };
  auto next = [&](std::string_view& out) {
    piece.clear();
    const auto step = framing == Framing::Chunked ? reader.chunked(piece)
                      : framing == Framing::Sized ? reader.sized(left, piece)
                                                  : reader.untilClose(piece);
    if (step == AnswerReader::Step::Done) return inflater && !inflater->whole() ? Got::Failed : Got::End;
    if (step == AnswerReader::Step::Failed) return socket.timedOut() ? Got::NotYet : Got::Failed;
    out = piece;
    if (inflater) {
      plain.clear();
      if (!inflater->feed(piece, plain)) return Got::Failed;
      out = plain;
    }
    return Got::Piece;
  };

  // What is in at once, up to a limit. A chunked answer's parser cannot stop
  // in the middle of a line, so it is streamed from the start.
  std::string early;
  Got got = Got::NotYet;
  if (framing != Framing::Chunked) {
    socket.waitNoLaterThan(Clock::now() + kWholeWait);
    while (early.size() <= kWholeLimit) {
      std::string_view out;
      got = next(out);
      if (got != Got::Piece) break;
      early.append(out);
    }
    socket.waitNoLaterThan(std::nullopt);
  }
  if (got == Got::End) {
    res.body = std::move(early);
    socket.closeLater();
    return;
  }
  HttpAnswerStream* stream = ex.beginStream();
  if (got == Got::Failed) {
    if (stream) stream->fail();
    return;
  }
  // The browser went away: nothing more to pass on.
  if (!early.empty() && (!stream || !stream->write(early))) return;
  for (;;) {
    std::string_view out;
    got = next(out);
    if (got == Got::End) return;
    if (got != Got::Piece) {
      if (stream) stream->fail();
      return;
    }
    if (!out.empty() && (!stream || !stream->write(out))) return;
  }
}

}  // namespace quorvel
