#pragma once
// Byte-exact HTTP for tests: raw requests on a loopback port and a parsed view
// of the answer, so paths, Host headers and encodings go out exactly as written.
#include <map>
#include <string>
#include <string_view>

namespace quorvel::test {

struct RawResponse {
  int status = 0;
  std::multimap<std::string, std::string> headers;  // names lower-cased
  std::string body;
  std::string raw;

  std::string header(const std::string& lowerName) const;
};

// A loopback port that was free a moment ago and that no other test process
// is given while this one lives.
int freeLoopbackPort();
// A socket connected to the loopback port with a receive limit, or -1.
int connectLoopback(int port, int receiveSeconds = 10);
// Whether something accepts connections on the loopback port.
bool loopbackListening(int port);
// Sends the request text as written and reads until the server closes.
RawResponse rawRequest(int port, std::string_view request);
// GET with "Connection: close" and the usual Host, plus extra header lines.
RawResponse rawGet(int port, std::string_view target, std::string_view extraHeaders = "");
RawResponse rawSend(int port, std::string_view method, std::string_view target, std::string_view body,
                    std::string_view extraHeaders = "");

// One connection held open across requests, for keep-alive, pipelining and
// what the server does with what is left on a connection.
class RawConnection {
 public:
  explicit RawConnection(int port, int receiveSeconds = 5);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // False once the server no longer takes bytes.
  bool send(std::string_view bytes);
  // The next whole answer (by its length or its chunks); status 0 when the
  // connection ended or the time ran out first.
  RawResponse next();
  // Whether the server closes the connection within the time, answering nothing more.
  bool closesWithin(int milliseconds);
  // Everything until the server closes or the receive time runs out.
  std::string rest();

 private:
  int fd_ = -1;
  std::string pending_;
};

}  // namespace quorvel::test
